// Parameters of the own-relay (kq1) channel as the control plane delivers
// them, and the server's wish to make that channel the default. The relay
// channel's own code (bridge process, outbound, environment overrides) builds
// on these stores.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "server/controlplane/record_store.h"

namespace qx::server {

// JSON object "kq1": "relay", "psk", "default".
struct kq1Cfg {
  std::string Relay;     // relay host:port
  std::string PSK;       // the relay's pre-shared key; never logged
  bool Default = false;  // the server asks that kq1 become the default channel
  bool operator==(const kq1Cfg&) const = default;
};

// How the default-channel wish reaches the channel preference: the current
// preference ("" when none) and its setter ("" clears it). Installed by the
// program; until then the wish is not applied.
struct ChannelPrefAccess {
  std::function<std::string()> get;
  std::function<Error(const std::string&)> set;
};

// The delivered kq1 parameters and what this store did to the preference.
class RelayParams {
 public:
  // The delivered parameters behind a reader/writer lock (an immutable record or none).
  void setKQ1Params(const std::string& relay, const std::string& psk, bool makeDefault);
  void clearKQ1Params();
  std::optional<kq1Cfg> kq1Delivered() const;

  void setChannelPrefAccess(ChannelPrefAccess access);
  // Applies the server's default-channel wish to the channel preference. A
  // "kq1" preference the user chose is never withdrawn here, and a different
  // choice of the user is never overridden.
  void syncKQ1DefaultPref();

 private:
  ChannelPrefAccess currentPrefAccess() const;

  RecordStore<kq1Cfg> state_;

  mutable std::mutex prefAccessMu_;
  ChannelPrefAccess prefAccess_;

  std::mutex prefAutoMu_;
  bool prefAutoOn_ = false;  // true while the "kq1" preference was set on the server's request
};

}  // namespace qx::server
