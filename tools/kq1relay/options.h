// What a relay does, including the faults it can be told to show.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kq1/frame.h"

namespace qx::kq1relay {

struct RelayOptions {
  std::string listen = "127.0.0.1:0";  // UDP and TCP share the port
  kq1::Bytes psk;
  bool noMux = false;               // ignore multiplexed opens, like a relay without multiplexing
  bool noUDP = false;               // never answer handshakes on UDP
  std::vector<std::string> refuse;  // targets answered "unreachable" without dialling
  bool dropPings = false;           // leave keepalive pings unanswered
  // Endpoints with only the behaviour the protocol's definition gives a
  // sender and a receiver (see kq1::EndpointConfig::strict): a peer that
  // does no more, to check that clients still work with it.
  bool strict = false;
  double loss = 0;  // chance of dropping each outgoing frame
  uint64_t seed = 1;
  std::chrono::milliseconds pingEvery{0};  // ping frames to every client; 0: none
  std::chrono::milliseconds idleTimeout{120000};
};

struct RelayCounters {
  std::atomic<uint64_t> handshakes{0}, badHandshakes{0}, sessions{0}, framesIn{0}, framesOut{0}, lostOut{0}, pongsIn{0},
      pingsAnswered{0}, opens{0}, refused{0}, udpOut{0}, udpIn{0}, tcpQueueDrops{0};
};

}  // namespace qx::kq1relay
