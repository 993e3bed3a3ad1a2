#include "server/session/repair.h"

#include <mutex>
#include <sstream>

#include <re2/re2.h>

#include "server/config/text_rules.h"
#include "server/core/core_host.h"
#include "server/learn/port_learner.h"
#include "server/session/session.h"
#include "server/shell/envelope.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

ToolOutput runWg(const cmdFunc& run, const std::vector<std::string>& args) {
  return run(std::chrono::duration_cast<std::chrono::milliseconds>(wgCmdTimeout), "wg", args);
}

const RE2& wgHandshakeRe() {
  static const RE2 re(R"((\d+)\s*(second|minute|hour|day)s?)");
  return re;
}
const RE2& wgSecondsAgoRe() {
  static const RE2 re(R"((\d+)\s*seconds?\s*ago)");
  return re;
}

// Anything but minute, hour and day, so also "second", counts as 1.
long long unitSeconds(const std::string& unit) {
  if (unit == "minute") return 60;
  if (unit == "hour") return 3600;
  if (unit == "day") return 86400;
  return 1;
}

}  // namespace

std::pair<long long, bool> wgHandshakeAge(const cmdFunc& run) {
  ToolOutput out = runWg(run, {"show"});
  if (out.err) return {0, false};
  std::istringstream lines(out.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::string low = toLowerText(line);
    if (low.find("latest handshake:") == std::string::npos) continue;
    long long n = 0;
    std::string unit;
    // A number too large for 64 bits fails the match and the line is skipped.
    if (RE2::PartialMatch(low, wgHandshakeRe(), &n, &unit)) return {n * unitSeconds(unit), true};
    if (RE2::PartialMatch(low, wgSecondsAgoRe(), &n)) return {n, true};
  }
  return {0, false};
}

Json wgCleanupAll(const cmdFunc& run) {
  Json details{{"wg_installed", false}, {"interfaces_removed", 0}};
  if (runWg(run, {"--version"}).err) return details;
  details["wg_installed"] = true;
  ToolOutput list = runWg(run, {"show", "interfaces"});
  if (list.err) return details;
  std::istringstream words(list.output);
  std::string name;
  int count = 0;
  while (words >> name) {
    runWg(run, {"set", name, "listen-port", "0"});
    runWg(run, {"set", name, "private-key", "none"});
    ++count;
  }
  details["interfaces_removed"] = count;
  return details;
}

Json Session::handleRepair(const Json&) {
  Json details = wgCleanupAll(tools_);
  details["tun_cleaned"] = cleanupStaleTun(tools_);
  bool up = core_.coreUp();
  if (up) core_.coreStop("handleRepair");
  details["core_stopped"] = up;
  {
    auto& ts = tunnel_;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.chanMode.clear();
    ts.runningMD.clear();
    ts.stoppedByUser = true;
    ts.setWGLocked(false, "已手动修复网络");
  }
  learner_.stopPortLearner();
  setHealthDown("已执行网络修复, 隧道未运行, 游戏流量当前直连。");
  logMsg("[REPAIR] 清理完成: 接口 %v 个, TUN 已停用=%v, 内核已停=%v", details["interfaces_removed"].get<long long>(),
         details["tun_cleaned"].get<bool>(), up);
  return ok("网络已修复", Json{{"details", details}});
}

}  // namespace qx::server
