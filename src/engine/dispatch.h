// Between an inbound and the exits: route a new connection, open it through
// the chosen exit, and register it with the connection table.
#pragma once

#include <memory>

#include "common/error.h"
#include "engine/outbound/outbound.h"
#include "engine/route/sniff.h"
#include "engine/route/metadata.h"
#include "engine/runtime/runtime.h"
#include "engine/track/tracker.h"

namespace qx::engine {

// A rule refused the connection (reject, or a DNS hijack with no DNS yet).
extern const Error ErrRejected;

struct OpenedTcp {
  net::Socket upstream;
  Tracked tracked;
};

struct OpenedUdp {
  std::unique_ptr<PacketConn> conn;
  Tracked tracked;
  // The engine answers this flow itself (a DNS hijack): send() does the work
  // and may take a while, so it belongs on the flow's own thread.
  bool answeredInProcess = false;
};

// Route and open. The owning process is looked up first when a rule asks
// about processes. A "hijack-dns" decision gives a UDP flow answered by the
// engine's resolver.
Result<OpenedTcp> openTcp(Runtime& rt, const Metadata& md);
Result<OpenedUdp> openUdp(Runtime& rt, const Metadata& md);

// True when a sniff rule applies to the connection and it has not been
// sniffed yet: the inbound should read its first bytes and call sniffInto.
bool wantsSniff(Runtime& rt, Metadata& md);
// Records what the first bytes (a TCP stream start or one datagram) show.
void sniffInto(Metadata& md, const uint8_t* data, size_t len);

// "inbound/mixed[mixed-in]", how log lines name an inbound.
std::string inboundName(const Metadata& md);

}  // namespace qx::engine
