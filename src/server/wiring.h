// Connects the subsystems to the entry and the control API.
#pragma once

#include "server/shell/entry.h"

namespace qx::server {

// Installs every subsystem's operations into services() and the core
// warning bridge. Runs before the entry.
void installServices();
// The bodies of the dump modes.
EntryModes entryModes();

}  // namespace qx::server
