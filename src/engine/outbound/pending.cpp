/*
 * Answers both kinds of dial through one helper, so TCP and UDP report the same text; neither
 * looks at the destination or opens a socket.
 */
#include "engine/outbound/pending.h"

#include "common/format.h"

namespace qx::engine {

Error PendingOutbound::unavailable() const {
  return Error::make(fmt("%s: %s connections are not implemented in this engine yet", name(), kind()));
}

Result<net::Socket> PendingOutbound::dialTcp(const Destination&, const DialControl&, net::Addr*) {
  return unavailable();
}

Result<std::unique_ptr<PacketConn>> PendingOutbound::dialUdp(const Destination&, const DialControl&) {
  return unavailable();
}

}  // namespace qx::engine
