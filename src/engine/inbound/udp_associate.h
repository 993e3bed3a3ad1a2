// SOCKS5 UDP ASSOCIATE: a UDP port for one client, alive as long as the TCP
// connection that asked for it. Each destination the client sends to is a
// flow of its own, routed and counted like a connection.
#pragma once

#include <memory>

#include "engine/route/metadata.h"
#include "engine/runtime/runtime.h"
#include "platform/net.h"

namespace qx::engine {

inline constexpr std::chrono::seconds kUdpIdleTimeout{120};
inline constexpr size_t kMaxUdpFlows = 512;

// Answers the request on `control` and relays until `control` ends.
void serveUdpAssociate(const std::shared_ptr<Runtime>& rt, const Metadata& base, net::Socket& control);

}  // namespace qx::engine
