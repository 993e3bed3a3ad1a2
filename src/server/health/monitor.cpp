#include "server/health/monitor.h"

#include "server/shell/log.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

// Runs cycle at once, then after each wait of period until the signal closes.
template <class Cycle>
void runLoop(StopSignal& stop, std::chrono::seconds period, bool cycleFirst, Cycle cycle) {
  if (cycleFirst) cycle();
  while (!stop.waitFor(period)) cycle();
}

}  // namespace

HealthMonitor::HealthMonitor(TunnelState& tunnel, KernelTunnelView kernel, const CoreAPI& core, HealthRecord& record,
                             QualityProbe& quality, GameFlowCache& gameFlow, InternetCheck& internet,
                             GameConnLog& gameConns, WarpState& warp)
    : tunnel_(tunnel),
      kernel_(std::move(kernel)),
      core_(core),
      record_(record),
      quality_(quality),
      gameFlow_(gameFlow),
      internet_(internet),
      gameConns_(gameConns),
      warp_(warp) {}

HealthMonitor::~HealthMonitor() {
  stop_.stop();
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> l(mu_);
    once_ = true;
    threads.swap(threads_);
    refreshDone_.wait(l, [this] { return refreshing_ == 0; });
  }
  for (auto& t : threads) t.join();
}

StopSignal& HealthMonitor::healthStop() { return stop_; }

void HealthMonitor::refreshHealth() { record_.setHealth(measureHealth(warp_, tunnel_, kernel_, core_, quality_)); }

void HealthMonitor::refreshHealthNow(const std::string& why) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++refreshing_;
  }
  guardCycle(
      [&] {
        logMsg("[HEALTH] 立即刷新隧道健康缓存 (%s)", why);
        refreshHealth();
        healthSnapshot h = record_.currentHealth();
        if (h.Stale) logMsg("[HEALTH] 立即刷新完成, 但结果仍标记为不可信");
        else logMsg("[HEALTH] 立即刷新完成: ok=%v state=%s", h.OK, h.State);
      },
      [&](const std::string& failure) { logMsg("[HEALTH] 立即刷新 panic (%s): %v", why, failure); });
  std::lock_guard<std::mutex> l(mu_);
  --refreshing_;
  refreshDone_.notify_all();
}

void HealthMonitor::healthCycle() {
  guardCycle([this] { refreshHealth(); }, [](const std::string& f) { logMsg("[HEALTH] 探测 panic: %v", f); });
}

void HealthMonitor::sideProbeCycle() {
  guardCycle(
      [this] {
        internet_.refreshInternetOK();
        gameFlow_.refreshGameFlow(activeChannelTag(tunnel_.snapshot().chanMode, kernel_));
      },
      [](const std::string& f) { logMsg("[PROBE] 侧探针 panic: %v", f); });
}

void HealthMonitor::gameConnCycle() {
  guardCycle([this] { gameConns_.gameConnTick(); }, [](const std::string& f) { logMsg("[GAME] 连接采样 panic: %v", f); });
}

void HealthMonitor::startHealthMonitor() {
  std::lock_guard<std::mutex> l(mu_);
  if (once_) return;
  once_ = true;
  started_ = true;
  threads_.emplace_back([this] { runLoop(stop_, healthPeriod, true, [this] { healthCycle(); }); });
  logMsg("[HEALTH] 隧道健康探测已启动 (周期 %s)", healthPeriod);
  threads_.emplace_back([this] { runLoop(stop_, sideProbePeriod, true, [this] { sideProbeCycle(); }); });
  logMsg("[PROBE] 侧探针已启动 (周期 %s: internet_ok / game_flow)", sideProbePeriod);
  threads_.emplace_back([this] { runLoop(stop_, gameConnPeriod, false, [this] { gameConnCycle(); }); });
  logMsg("[GAME] 游戏连接记录已启动 (周期 %s, 缓冲 %d 条)", gameConnPeriod, gameConnEventsMax);
}

void HealthMonitor::stopHealthMonitor() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    once_ = true;
    if (started_ && !stop_.stopped()) stop_.stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

Health::Health(TunnelState& tunnel, const Clock& clock, const CoreAPI& core, const ProcessSettings& settings,
               WarpState& warp, KernelTunnelView kernel, std::chrono::milliseconds qualityPauseBetween)
    : tunnel(tunnel),
      core(core),
      kernel(std::move(kernel)),
      record(clock),
      quality(clock, core, qualityPauseBetween),
      gameFlow(core),
      internet(clock, settings),
      gameConns(clock, core),
      monitor(tunnel, this->kernel, core, record, quality, gameFlow, internet, gameConns, warp) {}

void fillHealthServices(Services& s, Health& health) {
  s.health = [&health] { return healthView(health.record.currentHealth()); };
  s.gameFlow = [&health]() -> Json {
    auto f = health.gameFlow.cachedGameFlow(activeChannelTag(health.tunnel.snapshot().chanMode, health.kernel));
    return f ? gameFlowJSON(*f) : Json(nullptr);
  };
  s.gameConnEvents = [&health] { return health.gameConns.gameConnEventsJSON(); };
  s.internetOK = [&health] { return health.internet.cachedInternetOK(); };
  s.startHealthMonitor = [&health] { health.monitor.startHealthMonitor(); };
  s.stopHealthMonitor = [&health] { health.monitor.stopHealthMonitor(); };
}

}  // namespace qx::server
