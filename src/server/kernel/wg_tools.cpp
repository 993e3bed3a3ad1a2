#include "server/kernel/wg_tools.h"

#include <filesystem>

#include "platform/platform.h"

namespace qx::server {

namespace {
constexpr char wgExeName[] = "wireguard.exe";
}

std::string findWgExeFrom(const std::string& programPath) {
  if (!programPath.empty()) {
    std::string beside = platform::joinPath(platform::dirName(programPath), wgExeName);
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(platform::fsPath(beside), ec)) return beside;
  }
  return platform::findInSearchPath(wgExeName);
}

std::string findWgExe() {
  auto self = platform::executablePath();
  // An unknown own path becomes empty, which leaves just the search path.
  return findWgExeFrom(self.ok() ? self.value : std::string());
}

bool wgServiceInstalled(const cmdFunc& run) {
  // sc.exe exits non-zero for an unknown service; only the text tells.
  ToolOutput out = run(kernelCmdTimeout, "sc.exe", {"query", wgTunnelServiceName});
  return out.output.find("STATE") != std::string::npos || out.output.find("RUNNING") != std::string::npos;
}

ToolOutput runWg(const cmdFunc& run, std::chrono::milliseconds timeout, const std::string& exe,
                 const std::vector<std::string>& args) {
  return run(timeout, exe, args);
}

ToolOutput runWgVerb(const cmdFunc& run, std::chrono::milliseconds timeout, const std::string& exe,
                     const std::string& arg, const WgVerbs& verbs) {
  ToolOutput first;
  bool haveFirst = false;
  for (std::string_view verb : verbs) {
    ToolOutput out = runWg(run, timeout, exe, {std::string(verb), arg});
    if (!out.err) return out;
    if (!haveFirst) {
      first = std::move(out);
      haveFirst = true;
    }
  }
  return first;
}

}  // namespace qx::server
