// The start of a client's stream as the inbounds that terminate TCP share
// it: what the client sent before its connection was routed (kept for
// upstream), sniffing of its first bytes, and the relay that follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dispatch.h"
#include "engine/runtime/runtime.h"
#include "platform/net.h"

namespace qx::engine {

// What the client sent, read in as large pieces as arrive: a handshake costs
// one read per client message, and anything sent early is kept for upstream.
class ClientReader {
 public:
  // Each read waits as long as the socket's own limit says.
  explicit ClientReader(net::Socket& s) : s_(s) {}
  // A client in its opening exchange: the whole exchange has one time limit
  // (each read waits at most what is left of it), and it holds a handshake
  // place until it has sent its request.
  ClientReader(net::Socket& s, WaitingConnections::Slot slot, std::chrono::milliseconds limit)
      : s_(s), slot_(std::move(slot)), deadline_(std::chrono::steady_clock::now() + limit), wait_(limit) {}
  // Receives once more, keeping the total below limit; false at the end, on
  // an error, or once the exchange's time is up.
  bool fill(size_t limit);
  bool readExact(uint8_t* out, size_t n);
  void consume(size_t n) { pos_ += n; }
  std::string_view unread() const { return std::string_view(buf_).substr(pos_); }
  // Caps each wait for bytes (within the exchange's time limit).
  void setWait(std::chrono::milliseconds w) { wait_ = w; }
  // The client sent its request: from here the connection waits on the
  // destination, not on the client, and gives up its handshake place.
  void requestRead() { slot_.release(); }
  // The exchange is over; what the client sent beyond it, for relay().
  std::string_view finish() {
    slot_.release();
    return unread();
  }

 private:
  net::Socket& s_;
  WaitingConnections::Slot slot_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds wait_{0};
  std::string buf_;
  size_t pos_ = 0;
};

// How long a client that was told "connected" gets to send its first bytes.
inline constexpr std::chrono::milliseconds kSniffWait{300};

// Reads the client's first bytes (kept for upstream) and sniffs them.
void sniffClient(net::Socket& conn, ClientReader& in, Metadata& md);

// Sends upstream what the client sent beyond its request, then relays.
void relay(Runtime& rt, net::Socket& client, OpenedTcp& o, std::string_view early);

}  // namespace qx::engine
