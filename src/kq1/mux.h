// Many TCP streams over one relay session. Stream traffic travels as reliable
// messages; a keepalive ping travels as a datagram, and two unanswered pings
// in a row, a failed ping, or the end of the session kill the multiplexer.
//
// The session's reader hands each message straight to its stream's queue
// (the multiplexer is the session's Receiver), and wakes a stream's reader
// once per burst of frames: a busy download costs one wake-up per burst
// instead of two hand-offs per message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loop.h"
#include "kq1/client.h"
#include "kq1/thin.h"

namespace qx::kq1 {

// Message tags.
inline constexpr uint8_t kMuxPing = 0x00;  // also the pong
inline constexpr uint8_t kMuxOpen = 0x10;
inline constexpr uint8_t kMuxOpenOK = 0x11;
inline constexpr uint8_t kMuxData = 0x12;
inline constexpr uint8_t kMuxClose = 0x13;
inline constexpr size_t kStreamQueueCap = 8192;
// Bytes one stream's receive queue holds at most; past that (or past
// kStreamQueueCap chunks) the session waits for the stream's reader.
inline constexpr size_t kStreamQueueBytes = 8 << 20;

// Tag + 4-byte id + payload.
Bytes muxFrame(uint8_t tag, uint32_t id, ByteView payload = {});

struct MuxOptions {
  Dur openTimeout = std::chrono::seconds(3);
  Dur keepaliveEvery = std::chrono::seconds(15);
  Dur pongWait = std::chrono::seconds(3);
  // How long a message may wait for room in its stream's full queue before
  // that stream is reset. Meanwhile every stream of the session waits (the
  // session delivers in order, and the peer holds the message back, resending
  // it as its timer backs off while nothing is acknowledged), so this stays
  // well under the two keepalive rounds that declare the session dead, and
  // under the time the peer's transmissions of one message last.
  Dur streamStall = std::chrono::seconds(10);
};

class Mux;

class MuxStream {
 public:
  MuxStream(uint32_t id, std::weak_ptr<Mux> m) : id_(id), m_(std::move(m)) {}

  uint32_t id() const { return id_; }
  // Sends one data message; "kq1: 流已关闭发送" after Close. While the
  // stream is thin (ThinMeter) its messages go as urgent: they do not wait
  // behind a bulk stream's full window.
  Error Send(ByteView b);
  // The same for data cut into messages of at most maxPiece bytes, handed
  // to the session a window's worth at a time instead of one by one.
  Error SendPieces(ByteView data, size_t maxPiece);
  // Sends the close message once; later calls succeed at once.
  Error Close();
  // Received chunks; ends when the relay closes the stream or the
  // multiplexer dies. A full queue makes the sender wait, never drops. Chunks
  // that arrive together wake the reader once: popAllFor takes them all.
  Chan<Bytes>& Recv() { return recvd_; }
  // The stream's reader stopped taking data for longer than the stall limit:
  // the stream was closed both ways and what is in Recv is not all the relay
  // sent. Readers should treat the end of Recv as a failure then.
  bool wasReset() const { return reset_; }

 private:
  friend class Mux;
  void signalOK();
  void signalFailed();
  void closeRecv();
  // Marks the sending side closed; true only the first time.
  bool closeSending();

  const uint32_t id_;
  const std::weak_ptr<Mux> m_;
  std::mutex mu_;  // guards the flags below and the closing of recvd_
  std::condition_variable cv_;
  bool ok_ = false, failed_ = false;
  bool recvClosed_ = false, sendClosed_ = false;
  ThinMeter thin_;
  std::atomic<bool> reset_{false};
  Chan<Bytes> recvd_{kStreamQueueCap, kStreamQueueBytes};
};

using MuxStreamPtr = std::shared_ptr<MuxStream>;

class Mux : public std::enable_shared_from_this<Mux>, private Receiver {
 public:
  // Takes the session's messages and starts the keepalive and stall threads
  // over an open session.
  static std::shared_ptr<Mux> start(ClientPtr c, MuxOptions opts = {});
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  bool Dead() const;
  void Close() { abort(); }
  uint32_t Session() const { return c_->Session(); }
  Client& client() { return *c_; }

  // Opens a stream to target (host:port). Errors: ErrMuxDead; one wrapping
  // ErrMuxTimeout; "kq1: mux 远端拨 %s 失败" when the relay refuses; the send error.
  Result<MuxStreamPtr> Open(const std::string& target);

  // Reliable send that waits in 2 ms steps while the window is full (see
  // Endpoint::SendReliable for urgent).
  Error sendReliable(ByteView p, bool urgent = false);
  Error sendReliables(std::span<const ByteView> msgs, bool urgent);

 private:
  friend class MuxStream;
  Mux(ClientPtr c, MuxOptions opts) : c_(std::move(c)), opts_(opts) {}
  // Receiver, on the session's reader thread.
  bool accepts(std::span<const ByteView> run) override;
  void take(bool reliable, Bytes m) override;
  void burstDone() override;
  void ended() override;

  void keepalive();
  // Resets the stream whose queue kept a message waiting for streamStall,
  // and tells the session when its reader made room before that.
  void watchStalls();
  void abort();
  // Marks the multiplexer dead and ends every stream (the session is ended
  // by the caller).
  void markDead();
  // Gives up on a stream whose reader stalled: ends it both ways.
  void reset(const MuxStreamPtr& s);
  void forget(uint32_t id);
  MuxStreamPtr lookup(uint32_t id);

  const ClientPtr c_;
  const MuxOptions opts_;
  Chan<char> pong_{4};
  StopSignal dead_;
  mutable std::mutex mu_;  // guards streams_, nextID_, isDead_; never held while sending
  std::map<uint32_t, MuxStreamPtr> streams_;
  uint32_t nextID_ = 0;
  bool isDead_ = false;

  // The reader's own: streams that got data in this burst, and what accepts
  // asks each stream of a run to take (kept for their memory).
  std::vector<MuxStreamPtr> touched_;
  struct Ask {
    MuxStreamPtr stream;
    size_t messages = 0, bytes = 0;
  };
  std::vector<Ask> asks_;
  // The stream whose full queue turned the session's next message away, and
  // since when; the reader sets and clears it, watchStalls acts on it.
  struct Stall {
    MuxStreamPtr stream;
    size_t messages = 0, bytes = 0;  // what it was asked to take
    std::chrono::steady_clock::time_point since;
    uint64_t round = 0;  // tells one stall from the next
  };
  std::mutex stallMu_;  // guards stall_ and stallEnd_
  std::condition_variable stallCv_;
  Stall stall_;
  bool stallEnd_ = false;
  std::thread stallT_, keepT_;
};

using MuxPtr = std::shared_ptr<Mux>;

// Dial (UDP, then TCP), then a multiplexer over the session.
Result<MuxPtr> DialMux(const std::string& addr, ByteView psk, MuxOptions opts = {});

}  // namespace qx::kq1
