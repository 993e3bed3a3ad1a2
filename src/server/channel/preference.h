// The channel preference ("default protocol"): one pinned channel that is
// used exclusively; when it is not usable the games go direct and no other
// tunnel is tried. In memory only, from QX_CHAN_PREF or the control plane.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/channel/health_snapshot.h"

namespace qx::server {

struct ChannelParams;
class RelayParams;
class WarpState;

class ChannelPreference {
 public:
  // kq1BridgeAlive: whether the own-relay bridge child runs; a pinned kq1
  // is usable only while it does. params: the delivered channel parameters
  // that make a channel selectable and usable; warp: the WARP exit, usable
  // while it has an endpoint.
  ChannelPreference(std::function<bool()> kq1BridgeAlive, const ChannelParams& params, const WarpState& warp);
  ChannelPreference(const ChannelPreference&) = delete;
  ChannelPreference& operator=(const ChannelPreference&) = delete;

  // The preference, "" when none.
  std::string GetChannelPref() const;
  // "" or "auto" clears it; otherwise one of selectableNames().
  Error SetChannelPref(const std::string& p);
  // Reads QX_CHAN_PREF once at start-up; a bad value is logged and ignored.
  void initChannelPref();
  // The preference's exit tag, "" when none.
  std::string channelPrefTag() const;
  // {"set", "channel", "tag", "exclusive", "selectable"} for the status reply.
  Json chanPrefStatus() const;
  // Whether the pinned channel is usable now, judged with the health record h
  // and, for "wg", whether the tunnel parameters are ready.
  bool defaultChannelUsable(const healthSnapshot& h, bool wgReady) const;

 private:
  void storePref(const std::string& name);

  std::function<bool()> kq1BridgeAlive_;
  const ChannelParams& params_;
  const WarpState& warp_;
  mutable std::shared_mutex mu_;
  std::string name_;  // guarded by mu_
};

// "wg", "hy2", "warp", and "kq1" while the own relay is enabled (delivered:
// the parameters that may enable it).
std::vector<std::string> selectableNames(const RelayParams& delivered);

}  // namespace qx::server
