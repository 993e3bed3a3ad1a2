#include "server/wiring.h"

#include "server/shell/services.h"

namespace qx::server {

void installServices() {
  // Subsystems install their operations here as they join the program.
}

EntryModes entryModes() { return EntryModes{}; }

}  // namespace qx::server
