#include "server/health/monitor.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/channel/seams.h"
#include "server/health/game_conn.h"
#include "server/health/health_record.h"
#include "server/health/side_probes.h"
#include "server/health/traffic.h"
#include "server/shell/log.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

// Never destroyed: the threads run until the process ends, and quit does not
// wait for a probe in flight.
struct MonitorState {
  std::mutex mu;
  bool once = false;     // healthOnce: start-up happened or was given up
  bool created = false;  // healthStop exists
  std::vector<std::thread> threads;
  // Replaced only by tests; older signals stay alive for whoever holds them.
  std::vector<std::unique_ptr<StopSignal>> signals = make();
  StopSignal* stop = signals.back().get();
  static std::vector<std::unique_ptr<StopSignal>> make() {
    std::vector<std::unique_ptr<StopSignal>> v;
    v.push_back(std::make_unique<StopSignal>());
    return v;
  }
};

MonitorState& monitor() {
  static MonitorState* m = new MonitorState();
  return *m;
}

// Runs cycle at once, then after each wait of period until the signal closes.
void runLoop(StopSignal& stop, std::chrono::seconds period, bool cycleFirst, void (*cycle)()) {
  if (cycleFirst) cycle();
  while (!stop.waitFor(period)) cycle();
}

}  // namespace

StopSignal& healthStop() {
  auto& m = monitor();
  std::lock_guard<std::mutex> l(m.mu);
  return *m.stop;
}

void healthCycle() {
  guardCycle(refreshHealth, [](const std::string& f) { logMsg("[HEALTH] 探测 panic: %v", f); });
}

void sideProbeCycle() {
  guardCycle(
      [] {
        refreshInternetOK();
        refreshGameFlow(activeChannelTag(tunnelState().snapshot().chanMode));
      },
      [](const std::string& f) { logMsg("[PROBE] 侧探针 panic: %v", f); });
}

void gameConnCycle() {
  guardCycle(gameConnTick, [](const std::string& f) { logMsg("[GAME] 连接采样 panic: %v", f); });
}

void startHealthMonitor() {
  auto& m = monitor();
  std::lock_guard<std::mutex> l(m.mu);
  if (m.once) return;
  m.once = true;
  m.created = true;
  StopSignal& stop = *m.stop;
  m.threads.emplace_back([&stop] { runLoop(stop, healthPeriod, true, healthCycle); });
  logMsg("[HEALTH] 隧道健康探测已启动 (周期 %s)", healthPeriod);
  m.threads.emplace_back([&stop] { runLoop(stop, sideProbePeriod, true, sideProbeCycle); });
  logMsg("[PROBE] 侧探针已启动 (周期 %s: internet_ok / game_flow)", sideProbePeriod);
  m.threads.emplace_back([&stop] { runLoop(stop, gameConnPeriod, false, gameConnCycle); });
  logMsg("[GAME] 游戏连接记录已启动 (周期 %s, 缓冲 %d 条)", gameConnPeriod, gameConnEventsMax);
}

void stopHealthMonitor() {
  auto& m = monitor();
  std::lock_guard<std::mutex> l(m.mu);
  m.once = true;
  if (m.created && !m.stop->stopped()) m.stop->stop();
}

void joinHealthMonitor() {
  std::vector<std::thread> threads;
  {
    auto& m = monitor();
    std::lock_guard<std::mutex> l(m.mu);
    threads.swap(m.threads);
  }
  // Outside the lock: a cycle in flight may read the stop signal.
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void installHealth() {
  auto& s = services();
  s.health = [] { return healthView(currentHealth()); };
  s.gameFlow = []() -> Json {
    auto f = cachedGameFlow(activeChannelTag(tunnelState().snapshot().chanMode));
    return f ? gameFlowJSON(*f) : Json(nullptr);
  };
  s.gameConnEvents = gameConnEventsJSON;
  s.internetOK = cachedInternetOK;
  s.startHealthMonitor = startHealthMonitor;
  s.stopHealthMonitor = stopHealthMonitor;
  s.gameConnNewGeneration = gameConnNewGeneration;
  auto& h = healthSeam();
  h.currentHealth = currentHealth;
  h.setHealth = setHealth;
  h.refreshHealthNow = refreshHealthNow;
}

void resetHealthMonitorForTest() {
  auto& m = monitor();
  std::lock_guard<std::mutex> l(m.mu);
  if (!m.stop->stopped()) m.stop->stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  m.once = false;
  m.created = false;
  m.signals.push_back(std::make_unique<StopSignal>());
  m.stop = m.signals.back().get();
}

}  // namespace qx::server
