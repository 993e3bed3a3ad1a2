// The control-plane stores a backend owns, as the subsystems that read and
// fill them are given them: the session, the switch loop and its register
// retry, the start-up channel choice. The stores outlive every holder.
#pragma once

namespace qx::server {

class DeviceKeyStore;
class WorkerClient;
struct ChannelParams;
class WarpState;

struct ControlPlaneStores {
  DeviceKeyStore& deviceKey;
  WorkerClient& worker;
  ChannelParams& channelParams;
  WarpState& warp;
};

}  // namespace qx::server
