// Connects the subsystems to the entry and the control API.
#pragma once

#include "server/controlplane/channel_params.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/warp.h"
#include "server/controlplane/worker_client.h"
#include "server/dns/process_forwarder.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/watchdog.h"
#include "server/learn/port_learner.h"
#include "server/relay/kq1_channel.h"
#include "server/shell/entry.h"

namespace qx::server {

// The subsystems the program owns as objects; the rest still keep their
// state in their own files.
struct Backend {
  Backend();
  DeviceKeyStore deviceKey;
  WorkerClient worker;
  ChannelParams channelParams;
  WarpState warp;
  PortLearner learner;
  BridgeChild bridge;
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
