#include "server/kernel/watchdog.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/format.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/route_hazard.h"
#include "server/session/repair.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

// How often the loop looks at the clock and the stop signal, so a moved
// test clock and a quit are noticed promptly.
constexpr std::chrono::milliseconds watchPollSlice{100};

void markDown(TunnelState& ts, const SetHealth& setHealth, const std::string& wgErr, const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(ts.mu);
    ts.setWGLocked(false, wgErr);
  }
  // Every other field of the record stays zero or empty.
  healthSnapshot down;
  down.OK = false;
  down.State = "down";
  down.Reason = reason;
  setHealth(down);
}

void checkOnce(TunnelState& ts, KernelTunnel& tunnel, const InternetOK& internetOK, const SetHealth& setHealth) {
  if (!useKernelTunnel()) return;

  auto [hazard, why] = routeHazard(tunnel.tools(), tunnel.adapters());
  if (hazard && !internetOK()) {
    releaseRouteHazardNow(tunnel, "虚拟网卡拖累网络 (" + why + ")");
    markDown(ts, setHealth, "网络被隧道拖累, 已自动释放", "隧道已断开并自动释放, 游戏流量当前直连。");
    return;
  }

  // Without the WireGuard tool nothing tells a dead tunnel from a quiet one.
  if (tunnel.tools()(std::chrono::duration_cast<std::chrono::milliseconds>(wgCmdTimeout), "wg", {"--version"}).err)
    return;
  auto [age, known] = wgHandshakeAge(tunnel.tools());
  if (known && age < deadHandshakeSeconds) return;
  if (internetOK()) return;

  // Asked again: the reason shows the latest word of the tool.
  auto [ageNow, knownNow] = wgHandshakeAge(tunnel.tools());
  std::string reason = knownNow ? fmt("握手已过期 %ds", ageNow) : std::string("握手从未建立");
  logMsg("[WATCH] 检测到死隧道 (%s) -> 拆除以恢复网络", reason);
  releaseRouteHazardNow(tunnel, "死隧道 (" + reason + ")");
  markDown(ts, setHealth, "死隧道已自动拆除", "隧道已断开并自动拆除, 游戏流量当前直连。");
}

}  // namespace

void watchdogCheck(TunnelState& ts, KernelTunnel& tunnel, const InternetOK& internetOK, const SetHealth& setHealth) {
  guardCycle([&ts, &tunnel, &internetOK, &setHealth] { checkOnce(ts, tunnel, internetOK, setHealth); },
             [](const std::string& what) { logMsg("[WATCH] 监控 panic: %v", what); });
}

Watchdog::Watchdog(TunnelState& ts, const Clock& clock, KernelTunnel& tunnel, InternetOK internetOK, SetHealth setHealth)
    : ts_(ts), clock_(clock), tunnel_(tunnel), internetOK_(std::move(internetOK)), setHealth_(std::move(setHealth)) {}

Watchdog::~Watchdog() { waitWatchdogEnded(); }

std::chrono::nanoseconds Watchdog::watchLoopCycle(MonoTime& next) {
  MonoTime now = clock_.now();
  if (now < next) return next - now;
  // A check that ran long drops the ticks it covered instead of catching up.
  while (next <= now) next += watchInterval;
  watchdogCheck(ts_, tunnel_, internetOK_, setHealth_);
  MonoTime after = clock_.now();
  return after < next ? next - after : std::chrono::nanoseconds(0);
}

void Watchdog::watchLoopFrom(StopSignal& stop, MonoTime next) {
  while (!stop.stopped()) {
    auto left = watchLoopCycle(next);
    if (stop.waitFor(std::min<std::chrono::nanoseconds>(left, watchPollSlice))) break;
  }
}

void Watchdog::watchLoop(StopSignal& stop) { watchLoopFrom(stop, clock_.now() + watchInterval); }

void Watchdog::startWatchdog(StopSignal& stop) {
  if (stop.stopped()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (thread_.joinable()) return;
  // The first check falls one period after this call, however late the thread gets going.
  MonoTime first = clock_.now() + watchInterval;
  thread_ = std::thread([this, &stop, first] { watchLoopFrom(stop, first); });
}

void Watchdog::waitWatchdogEnded() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

}  // namespace qx::server
