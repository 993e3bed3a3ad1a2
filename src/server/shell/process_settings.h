// Settings fixed once at start-up, before any thread starts, and read-only
// afterwards.
#pragma once

#include <string>

namespace qx::server {

struct ProcessSettings {
  std::string rootDir;        // run directory: template, logs
  std::string localCfgPath;   // non-empty: offline mode (VUDODUROZ_LOCAL_CFG, trimmed)
  bool simulateMode = false;  // VUDODUROZ_SIMULATE is "1" or "true" in any case
  std::string tokenFromEnv;   // RK_TOKEN as given
};

// Reads the three environment settings.
ProcessSettings readEnvironmentSettings();

}  // namespace qx::server
