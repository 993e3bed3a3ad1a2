// The bridge's command line and environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kq1bridge/bridge.h"

namespace qx::kq1bridge {

// The fatal lines of a start that cannot go on.
inline constexpr const char* kMissingServer = "缺 -server";
inline constexpr const char* kMissingKey = "缺预共享密钥: 用 -psk 或环境变量 KQ1_PSK 给出 (与中继端一致)";

struct CommandLine {
  enum class Outcome { Run, Help, BadFlags, MissingServer, MissingKey };
  Outcome outcome = Outcome::Run;
  BridgeConfig cfg;
  bool debug = false;  // KQ1_BRIDGE_DEBUG
  std::string usage;   // the options and their texts
  std::string error;   // with BadFlags
};

// args exclude the program name; env reads one environment variable (empty
// when unset). The key comes from "-psk" when given and not empty, otherwise
// from KQ1_PSK, so a deployment need not put it on a command line that every
// local process can read.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::function<std::string(const char*)>& env);

}  // namespace qx::kq1bridge
