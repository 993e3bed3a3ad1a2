// The UDP side of the direct inbound: datagrams arriving on its port go to
// the fixed destination, one routed flow per client address, and replies go
// back to that client from the same port.
#pragma once

#include <memory>

#include "engine/options.h"
#include "engine/runtime/runtime.h"
#include "platform/net.h"

namespace qx::engine {

class DirectUdpServer;

// Binds the port and starts serving; close() (on the result) stops it.
Result<std::shared_ptr<DirectUdpServer>> startDirectUdp(const InboundOptions& opts, std::shared_ptr<Runtime> rt);
void closeDirectUdp(DirectUdpServer& s);
net::Addr directUdpAddr(const DirectUdpServer& s);

}  // namespace qx::engine
