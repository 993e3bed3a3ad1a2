// Connects the subsystems to the entry and the control API.
#pragma once

#include "server/channel/preference.h"
#include "server/core/core_host.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/stores.h"
#include "server/controlplane/warp.h"
#include "server/controlplane/worker_client.h"
#include "server/dns/process_forwarder.h"
#include "server/health/monitor.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/watchdog.h"
#include "server/learn/port_learner.h"
#include "server/relay/kq1_channel.h"
#include "server/session/background.h"
#include "server/session/session.h"
#include "server/shell/entry.h"
#include "server/shell/process_settings.h"
#include "server/shell/runner.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"
#include "server/switching/switch_loop.h"

namespace qx::server {

// The backend: every subsystem of the program, each given the others it
// uses when it is built.
struct Backend {
  Backend();
  // The control-plane stores below, as their users are given them.
  ControlPlaneStores controlPlaneStores();
  // First: the entry fills it from the environment and the command line
  // before any thread starts; the subsystems below read it afterwards.
  ProcessSettings settings;
  // The control API's and the entry's operations; installServices fills it.
  Services services;
  // The time of every subsystem below.
  const Clock& clock = systemClock();
  // Early, so it goes late: every subsystem below reads or writes it.
  TunnelState tunnel{clock};
  const AdminCheck isAdmin{isAdminImpl};
  const cmdFunc tools{runHidden};  // the tool runner of every subsystem that runs one
  DeviceKeyStore deviceKey;
  WorkerClient worker{clock};
  ChannelParams channelParams;
  WarpState warp{clock};
  CoreHost core;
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
  BackgroundTasks sessionTasks;
  Session session;  // uses the subsystems above; the switch loop's rebuild calls it
};

// Fills backend.services with the subsystems' operations and gives the
// relay parameters the channel preference they report a server's wish to.
// Runs before the entry; backend outlives every use.
void installServices(Backend& backend);
// Ends the background loops in order once the entry has returned (after a
// quit, or a fatal start-up error): the monitors' signal, which the watchdog
// and the switch loop obey too, the monitor and switch threads, the session's
// tasks and the forwarder. The objects then go with backend.
void endServices(Backend& backend);
// The bodies of the dump modes: the configuration dump reads the run
// directory of backend's settings when it runs, the key dump shows
// backend's device key.
EntryModes entryModes(Backend& backend);

}  // namespace qx::server
