// Internet reachability: the plain check the quality measurement and the
// watchdog use, and the proxy-path check through the core's mixed inbound
// whose last result the status reply shows.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "server/shell/process_settings.h"

namespace qx::server {

inline constexpr std::chrono::seconds internetCheckTimeout{4};
inline constexpr std::chrono::seconds proxyCheckTimeout{3};

// The domestic 204 check, then the international one; 200 or 204 passes.
bool internetOK();
// One HTTP/1.0 proxy request through the core's mixed inbound; any reply byte passes.
bool proxyOK(std::chrono::milliseconds timeout);
// The last proxy-path check, as the status reply and the watchdog read it.
class InternetCheck {
 public:
  // settings: the simulation switch.
  InternetCheck(const Clock& clock, const ProcessSettings& settings);
  InternetCheck(const InternetCheck&) = delete;
  InternetCheck& operator=(const InternetCheck&) = delete;

  // Simulation mode counts as reachable; otherwise proxyOK(3 s). Stores the result.
  void refreshInternetOK();
  // The stored result whatever its age; false before the first.
  bool cachedInternetOK() const;

 private:
  const Clock& clock_;
  const ProcessSettings& settings_;
  mutable std::mutex mu_;
  bool ok_ = false;
  std::optional<MonoTime> stamp_;
};

}  // namespace qx::server
