// One authenticated relay session: the handshake over UDP (falling back to
// TCP), then a reader thread that feeds received frames to the session's
// endpoint and hands the payloads it delivers to a queue, or to a receiver
// that takes them on the reader's thread (the multiplexer).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "kq1/chan.h"
#include "kq1/endpoint.h"
#include "kq1/transport.h"

namespace qx::kq1 {

inline constexpr size_t kRecvQueueCap = 8192;
// Bytes the receive queue holds at most (past that, as when it holds
// kRecvQueueCap payloads, the peer is held back).
inline constexpr size_t kRecvQueueBytes = 16 << 20;
inline constexpr int kUDPAttempts = 6;
inline constexpr auto kUDPAttemptWait = std::chrono::milliseconds(200);
inline constexpr int kUDPRecvBuffer = 4 * 1024 * 1024;
inline constexpr auto kTCPHandshakeLimit = std::chrono::seconds(3);
// Datagrams the UDP reader takes off the socket at once (and answers with
// one ack) before it acknowledges.
inline constexpr size_t kReadBatch = 64;

// Takes a session's payloads on the reader's thread in place of the
// session's queue (Client::setReceiver), so they reach their consumer without
// another thread in between. Calls come from one thread at a time and never
// overlap; none comes after setReceiver has replaced the receiver. None may
// wait: the same thread answers the acks that let the session send.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Whether these reliable messages, in order, can be taken right now (see
  // EndpointConfig::accepts): a no holds them back at the peer.
  virtual bool accepts(std::span<const ByteView> run) = 0;
  // One datagram, or a reliable message of a run that was accepted.
  virtual void take(bool reliable, Bytes p) = 0;
  // The reader has handled the frames that had arrived: whoever waits for
  // what was taken may be woken now, once for the whole burst.
  virtual void burstDone() = 0;
  // The session has ended; nothing follows.
  virtual void ended() = 0;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Send(ByteView p) { return ep_->Send(p); }
  Error SendReliable(ByteView p, bool urgent = false) { return ep_->SendReliable(p, urgent); }
  Error SendReliables(std::span<const ByteView> msgs, bool urgent, size_t* taken) {
    return ep_->SendReliables(msgs, urgent, taken);
  }
  // Received payloads, datagrams and reliable messages alike, in arrival
  // order. The queue ends (after what it holds) once the session closes.
  // While it is full, datagrams are dropped and reliable messages wait at the
  // peer: a slow consumer slows the session, it never loses a message.
  Chan<Bytes>& Recv() { return ch_; }
  // Hands every later payload to r instead of the queue (nullptr: back to
  // the queue). Payloads the queue holds go to r first, as datagrams (the
  // queue does not keep which were reliable). Returns once the reader is
  // between bursts, so the previous receiver is no longer called; r hears
  // ended() at once when the session has already ended.
  void setReceiver(Receiver* r);
  uint32_t Session() const { return ep_->session(); }
  // Closes the endpoint and with it the socket; harmless to repeat.
  void Close() { ep_->Close(); }

  Endpoint& endpoint() { return *ep_; }
  bool overTCP() const { return tcp_; }
  // The reader has ended (socket failed or closed).
  bool readerDone() const { return readerDone_.load(); }

  // Wraps a socket on which the handshake has completed. Starts the reader
  // and the endpoint's timer.
  static std::shared_ptr<Client> start(net::Socket sock, bool tcp, uint32_t session, const SessionKeys& keys);

 private:
  Client(net::Socket sock, bool tcp);
  // The endpoint's accepts and onData: to the receiver, or into the queue.
  // A reliable message was admitted by the endpoint's question (accepts), so
  // it goes in whatever the bounds; a datagram is dropped when there is no
  // room. The consumer wakes at the end of the burst (endBurstLocked).
  bool acceptsLocked(std::span<const ByteView> run);
  // Whether the queue has room now for the run it last turned away (the
  // receiver, when there is one, tells the endpoint itself).
  bool hasRoomAgain();
  void takeLocked(bool reliable, Bytes p);
  void endBurstLocked();
  void onEndpointClosed();
  void readUDP();
  void readTCP();
  void deliverLocked(ByteView raw, bool ackLater);
  // Closes the session and tells the receiver its end.
  void endReader();

  net::Socket sock_;
  const bool tcp_;
  RecordWriter rec_;
  Chan<Bytes> ch_{kRecvQueueCap, kRecvQueueBytes};
  std::shared_ptr<Endpoint> ep_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> readerDone_{false};
  // Held by the reader while it handles a burst, by setReceiver, and by
  // hasRoomAgain (on the endpoint's timer).
  std::mutex deliverMu_;
  Receiver* receiver_ = nullptr;  // nullptr: the queue
  bool ended_ = false;            // the reader has told the receiver the end
  // The run the queue last turned away.
  size_t refusedMessages_ = 0, refusedBytes_ = 0;
  std::thread reader_;
};

using ClientPtr = std::shared_ptr<Client>;

// UDP first; on any UDP error, TCP (the UDP error is dropped).
Result<ClientPtr> Dial(const std::string& addr, ByteView psk);
// Up to 6 attempts of 200 ms each; "kq1: UDP 握手超时" when none succeeds.
Result<ClientPtr> DialUDP(const std::string& addr, ByteView psk);
// Connect within 3 s, one request record, a response within 3 s.
Result<ClientPtr> DialTCP(const std::string& addr, ByteView psk);

}  // namespace qx::kq1
