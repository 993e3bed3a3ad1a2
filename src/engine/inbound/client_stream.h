// The start of a client's stream as the inbounds that terminate TCP share
// it: what the client sent before its connection was routed (kept for
// upstream), sniffing of its first bytes, and the relay that follows.
#pragma once

#include <cstdint>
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
  explicit ClientReader(net::Socket& s) : s_(s) {}
  // Receives once more, keeping the total below limit; false at the end or on error.
  bool fill(size_t limit);
  bool readExact(uint8_t* out, size_t n);
  void consume(size_t n) { pos_ += n; }
  std::string_view unread() const { return std::string_view(buf_).substr(pos_); }

 private:
  net::Socket& s_;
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
