#include "server/wiring.h"

#include "server/config/dump.h"
#include "server/core/core_host.h"
#include "server/shell/services.h"

namespace qx::server {

void installServices() {
  // Subsystems install their operations here as they join the program.
  installCoreHooks();
}

EntryModes entryModes() {
  EntryModes m;
  m.dumpConfig = runDumpConfig;
  return m;
}

}  // namespace qx::server
