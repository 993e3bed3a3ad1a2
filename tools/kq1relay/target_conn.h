// One TCP connection from the relay to a target, carried over a session:
// either a multiplexed stream or the single connection of a per-connection
// session. Two threads: one dials and pumps target bytes into the session,
// one writes the client's bytes to the target, so the session's reader never
// waits on a slow target.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kq1/chan.h"
#include "kq1/endpoint.h"
#include "kq1/thin.h"
#include "platform/net.h"

namespace qx::kq1relay {

using kq1::Bytes;
using kq1::ByteView;

// How the session's messages look for this kind of connection.
struct Framing {
  std::function<Bytes()> ok;
  std::function<Bytes(ByteView)> data;
  std::function<Bytes()> close;
  // Per-connection sessions close one direction at a time: the client's
  // close only ends writing to the target. A multiplexed close ends both.
  bool halfClose = false;
};

inline constexpr size_t kChunk = 1200;
inline constexpr auto kTargetDialLimit = std::chrono::seconds(5);

class TargetConn {
 public:
  TargetConn(std::shared_ptr<kq1::Endpoint> ep, std::string target, Framing f, bool refuse);
  ~TargetConn();
  TargetConn(const TargetConn&) = delete;
  TargetConn& operator=(const TargetConn&) = delete;

  void start();
  // Bytes from the client for the target; a stream that outruns its target
  // by the whole queue is torn down rather than silently losing bytes. The
  // writer wakes at wakeWriter, once for a burst of these.
  void fromClient(Bytes b);
  void wakeWriter() { toTarget_.wake(); }
  void clientClosed();
  void stop();
  // Both directions have ended.
  bool finished() const { return pumpDone_ && writerDone_; }
  // The target side has ended (EOF, error, refusal or failed dial).
  bool targetDone() const { return pumpDone_; }
  bool clientDone() const { return clientClosed_; }

 private:
  void pump();
  void writer();
  // Sends messages in order, waiting while the window is full; urgent as
  // for Endpoint::SendReliable.
  bool sendReliable(const Bytes& m, bool urgent = false);
  bool sendReliables(std::span<const ByteView> msgs, bool urgent);
  // One read from the target as data messages, each no larger than kChunk,
  // sent in runs of the same urgency.
  bool sendRead(ByteView data);

  const std::shared_ptr<kq1::Endpoint> ep_;
  const std::string target_;
  const Framing f_;
  const bool refuse_;
  kq1::Chan<Bytes> toTarget_{1 << 16};
  std::mutex mu_;  // guards sock_ assignment against stop()
  net::Socket sock_;
  bool connected_ = false;
  std::atomic<bool> stopped_{false}, clientClosed_{false}, pumpDone_{false}, writerDone_{false};
  kq1::ThinMeter thin_;  // used by the pump only
  // The pump's messages of one read, kept for their memory.
  std::vector<Bytes> framed_;
  std::vector<ByteView> views_;
  std::vector<bool> urgent_;
  std::thread pumpT_, writerT_;
};

}  // namespace qx::kq1relay
