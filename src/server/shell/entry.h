// Process entry of QuarixServer: run directory, command line, modes, and the
// start-up sequence of the normal service.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/shell/runner.h"

namespace qx::server {

// The bodies of the two test modes, supplied by the program.
struct EntryModes {
  std::function<Result<std::string>()> dumpConfig;                       // the dump's JSON text
  std::function<Result<std::pair<std::string, std::string>>()> dumpKey;  // (priv, pub)
};

class Log;
class TunnelState;
struct ProcessSettings;
struct Services;

// Runs the program with its arguments (argv[0] first); returns the exit
// status. settings: filled from the environment and the command line before
// anything starts, read by the subsystems afterwards; services: the
// subsystems' start-up steps and the control API's operations; tunnel: the
// session record the service starts with; isAdmin: the rights the status reports.
int runMain(const std::vector<std::string>& argv, const EntryModes& modes, ProcessSettings& settings,
            const Services& services, TunnelState& tunnel, const AdminCheck& isAdmin);

// The normal service on addr, logging to log; returns only on a fatal error.
Error run(const std::string& addr, Log& log, const ProcessSettings& settings, const Services& services,
          TunnelState& tunnel, const AdminCheck& isAdmin);

}  // namespace qx::server
