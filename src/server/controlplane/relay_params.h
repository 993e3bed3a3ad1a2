// Parameters of the own-relay (kq1) channel as the control plane delivers
// them, and the server's wish to make that channel the default. The relay
// channel's own code (bridge process, outbound, environment overrides) builds
// on these stores.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace qx::server {

// JSON object "kq1": "relay", "psk", "default".
struct kq1Cfg {
  std::string Relay;    // relay host:port
  std::string PSK;      // the relay's pre-shared key; never logged
  bool Default = false; // the server asks that kq1 become the default channel
  bool operator==(const kq1Cfg&) const = default;
};

// The delivered parameters behind a reader/writer lock (an immutable record or none).
void setKQ1Params(const std::string& relay, const std::string& psk, bool makeDefault);
void clearKQ1Params();
std::optional<kq1Cfg> kq1Delivered();

// How the default-channel wish reaches the channel preference: the current
// preference ("" when none) and its setter ("" clears it). Installed by the
// program; until then the wish is not applied.
struct ChannelPrefAccess {
  std::function<std::string()> get;
  std::function<Error(const std::string&)> set;
};
void setChannelPrefAccess(ChannelPrefAccess access);

// Applies the server's default-channel wish to the channel preference. A
// "kq1" preference the user chose is never withdrawn here, and a different
// choice of the user is never overridden.
void syncKQ1DefaultPref();

// Tests: forget the delivered parameters and whether the preference was set here.
void resetRelayParamsForTest();

}  // namespace qx::server
