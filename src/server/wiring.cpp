#include "server/wiring.h"

#include "server/config/dns_injection.h"
#include "server/config/dump.h"
#include "server/core/core_host.h"
#include "server/dns/process_forwarder.h"
#include "server/shell/services.h"

namespace qx::server {

void installServices() {
  // Subsystems install their operations here as they join the program.
  installCoreHooks();
  auto& s = services();
  s.startDNSForwarder = startDNSForwarder;
  s.stopDNSForwarder = stopDNSForwarder;
  setDNSForwarderAddrSource(dnsForwarderAddr);
}

EntryModes entryModes() {
  EntryModes m;
  m.dumpConfig = runDumpConfig;
  return m;
}

}  // namespace qx::server
