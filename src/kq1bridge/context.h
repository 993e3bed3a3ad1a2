// What every part of the bridge shares: the relay address, the pre-shared
// key, the time limits and the log. Set before the first task starts and
// only read afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "kq1/mux.h"
#include "kq1bridge/log.h"

namespace qx::kq1bridge {

using kq1::Bytes;
using kq1::ByteView;
using Dur = std::chrono::steady_clock::duration;

// The protocol's time limits. Tests shorten them; the program uses these.
struct Timings {
  // The whole SOCKS exchange up to CONNECT, and a UDP ASSOCIATE's control connection.
  Dur socksExchange = std::chrono::seconds(30);
  // A per-connection session's answer to its connect message.
  Dur connectAnswer = std::chrono::seconds(5);
  // After the application has stopped sending, how long a carried connection
  // waits in silence for the relay to end it. Neither a per-connection
  // session nor a stream has a keepalive of its own, so without this limit a
  // relay that never answers would hold the connection forever.
  Dur quietAfterUpstream = std::chrono::seconds(30);
  // Open time-out and keepalive of the shared multiplexer.
  kq1::MuxOptions mux;
  // Keepalive of the UDP session.
  Dur udpKeepaliveEvery = std::chrono::seconds(15);
  Dur udpPongWait = std::chrono::seconds(3);
};

struct Context {
  std::string server;  // relay host:port
  kq1::Bytes psk;
  Timings timings;
  Logger& log;
  // Set when the bridge shuts down, so waiting connections give up.
  std::atomic<bool> stopping{false};
};

}  // namespace qx::kq1bridge
