// Stand-ins for the Windows tools the kernel tunnel drives: executables
// first on PATH that record their arguments and answer from files, plus a
// captured log, a configuration directory of the test's own and a fixed
// adapter list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "server/config/channels.h"
#include "server/controlplane/cp_test_support.h"
#include "server/controlplane/tunnel_params.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/route_hazard.h"
#include "server/session/session.h"
#include "server/shell/process_settings.h"
#include "support/test_support.h"

namespace qx::server::kerneltest {

using cptest::LogCapture;

// A recorded route table from the fixtures folder.
inline std::string routeFixture(const std::string& name) {
  const char* src = std::getenv("QX_SOURCE_DIR");
  return qx::testing::readFile(std::string(src ? src : ".") + "/tests/server/kernel/fixtures/" + name);
}

class FakeTools {
 public:
  static inline const std::vector<std::string> allTools{"wireguard.exe", "wg",        "sc.exe",
                                                        "icacls",        "route.exe", "netsh"};

  FakeTools() {
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/answers");
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The tools' own helpers (sh, cat, tr, cp, ...) stay reachable behind
    // them, but a real tool of the same name installed on this machine (wg
    // from wireguard-tools, say) must not be: a removed stand-in has to read
    // as a missing tool.
    shadowSystemPath();
    setenv("PATH", (dir + "/bin:" + dir + "/system").c_str(), 1);
    for (const auto& t : allTools) add(t);
  }
  ~FakeTools() {
    setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  void add(const std::string& tool) { qx::testing::writeFile(dir + "/bin/" + tool, script, true); }
  void remove(const std::string& tool) { std::filesystem::remove(dir + "/bin/" + tool); }

  // The answer to a call whose program and leading arguments are `key`
  // (the most specific key wins; unanswered calls print nothing and succeed).
  void answer(const std::string& key, const std::string& output, int status = 0) {
    qx::testing::writeFile(answerPath(key) + ".out", output);
    qx::testing::writeFile(answerPath(key) + ".rc", std::to_string(status));
  }
  // A shell snippet run with the call's arguments instead of a fixed answer.
  void hook(const std::string& key, const std::string& shell) {
    qx::testing::writeFile(answerPath(key) + ".run", shell);
  }

  // Each call as "program arg1 arg2 ...", oldest first.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir + "/calls.log");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // The calls of one program.
  std::vector<std::string> callsOf(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c == tool || c.rfind(tool + " ", 0) == 0) out.push_back(c);
    return out;
  }
  void clearCalls() { std::filesystem::remove(dir + "/calls.log"); }

  // A machine where the tunnel service is registered and the table has a gateway.
  void healthyMachine() {
    answer("sc.exe query",
           "SERVICE_NAME: WireGuardTunnel\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
           "        STATE              : 1  STOPPED\r\n");
    answer("route.exe print -4", routeFixture("route_print_en.txt"));
  }

  std::string dir = qx::testing::tempDir();

 private:
  // dir/system: a link to every program on the saved PATH (the first of each
  // name, as the search would find it) except the tools this class stands in for.
  void shadowSystemPath() {
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/system");
    std::string rest = savedPath_;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string entry = rest.substr(0, colon);
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
      std::error_code ec;
      if (entry.empty() || !fs::is_directory(entry, ec)) continue;
      for (const auto& f : fs::directory_iterator(entry, ec)) {
        const std::string name = f.path().filename().string();
        if (std::find(allTools.begin(), allTools.end(), name) != allTools.end()) continue;
        std::error_code linkErr;  // an existing link (an earlier PATH entry) wins
        fs::create_symlink(f.path(), dir + "/system/" + name, linkErr);
      }
    }
  }

  std::string answerPath(const std::string& key) const {
    std::string name;
    for (char c : key) name += c == '/' ? '_' : c == ' ' ? '#' : c;
    return dir + "/answers/" + name;
  }

  static inline const std::string script = R"SH(#!/bin/sh
# Stand-in for a system tool: records the call, answers from files.
here=$(cd "$(dirname "$0")/.." && pwd)
name=$(basename "$0")
{ printf '%s' "$name"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$here/calls.log"
for key in "$name $1 $2" "$name $1" "$name"; do
  f="$here/answers/$(printf '%s' "$key" | tr '/ ' '_#')"
  if [ -f "$f.run" ]; then sh "$f.run" "$@"; exit $?; fi
  if [ -f "$f.rc" ]; then
    cat "$f.out"
    exit "$(cat "$f.rc")"
  fi
done
exit 0
)SH";
  std::string savedPath_;
};

// Fake tools, a captured log, the configuration directory under the test's
// run directory, and no adapters unless a test lists some.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.rootDir = tools.dir + "/run";
    unsetenv("QX_WG_CONF_DIR");
  }
  void TearDown() override { unsetenv("QX_TUNNEL"); }

  // What listAdapters answers from now on: these adapters, or a failure.
  void setAdapters(std::vector<platform::Adapter> list) { setAdapterList(std::move(list)); }
  void setAdapterList(Result<std::vector<platform::Adapter>> answer) {
    std::lock_guard<std::mutex> l(adaptersMu_);
    adapters_ = std::move(answer);
  }
  std::string confDir() const { return tools.dir + "/run/wg"; }
  std::string confPath() const { return confDir() + "/quarx0.conf"; }

  FakeTools tools;
  LogCapture log;
  ProcessSettings settings;  // the run directory the configuration goes under
  // The watchdog's thread may list while a test changes the answer.
  const AdapterLister listAdapters = [this] {
    std::lock_guard<std::mutex> l(adaptersMu_);
    return adapters_;
  };
  KernelTunnel kernel{runHidden, settings, listAdapters};

 private:
  std::mutex adaptersMu_;
  Result<std::vector<platform::Adapter>> adapters_ = std::vector<platform::Adapter>{};
};

}  // namespace qx::server::kerneltest
