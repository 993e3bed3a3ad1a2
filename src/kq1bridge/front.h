// The SOCKS5 exchange on one accepted connection: greeting, request, then
// CONNECT, UDP ASSOCIATE or a refusal.
#pragma once

#include "kq1bridge/context.h"
#include "kq1bridge/mux_holder.h"
#include "platform/net.h"

namespace qx::kq1bridge {

// udpRelay is the address of the bridge's UDP listener, handed to UDP
// ASSOCIATE clients. The caller closes the connection afterwards.
void handleSocks(net::Socket& conn, const net::Addr& peer, Context& ctx, MuxHolder& holder, const net::Addr& udpRelay);

}  // namespace qx::kq1bridge
