// Connects the subsystems to the entry and the control API.
#pragma once

#include "server/channel/preference.h"
#include "server/dns/process_forwarder.h"
#include "server/health/monitor.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/watchdog.h"
#include "server/learn/port_learner.h"
#include "server/relay/kq1_channel.h"
#include "server/shell/entry.h"
#include "server/switching/switch_loop.h"

namespace qx::server {

// The subsystems the program owns as objects; the rest still keep their
// state in their own files.
struct Backend {
  Backend();
  CoreControlAPI coreAPI;
  // Early, so it goes late: the loops of other subsystems wait on its
  // monitors' stop signal.
  Health health;
  PortLearner learner;
  BridgeChild bridge;
  ChannelPreference preference;  // a pinned kq1 needs bridge
  SwitchLoop switchLoop;         // reads preference
  ProcessForwarder forwarder;
  KernelTunnel kernelTunnel;
  Watchdog watchdog;
};

// Installs every subsystem's operations into services() and the core
// warning bridge, the backend's objects among them. Runs before the entry;
// backend outlives every use.
void installServices(Backend& backend);
// The bodies of the dump modes.
EntryModes entryModes();

}  // namespace qx::server
