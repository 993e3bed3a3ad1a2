#include "server/switching/switch_loop.h"

#include "common/loop.h"
#include "server/channel/preference.h"
#include "server/channel/retry.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/tunnel_params.h"
#include "server/controlplane/warp.h"
#include "server/health/health_record.h"
#include "server/health/monitor.h"
#include "server/health/quality.h"
#include "server/health/traffic.h"
#include "server/session/session.h"
#include "server/shell/log.h"
#include "server/shell/tunnel_state.h"
#include "server/switching/decide.h"

namespace qx::server {

namespace {

// The current channel is no candidate, so its run stays 0 and it starts from nothing once the
// session leaves it. One failed probe also clears a run: pass, pass, fail, pass gives 1, 2, 0, 1.
int nextRun(int run, bool isCurrent, bool ok) { return (isCurrent || !ok) ? 0 : run + 1; }

}  // namespace

SwitchHealthView switchHealthOf(Health& health) {
  return SwitchHealthView{[&health](const std::string& tag, long long timeoutMS) {
                            return channelHealthy(health.core, tag, timeoutMS);
                          },
                          [&health](const std::string& tag) { return channelTrafficOK(health.core, tag); },
                          [&health](const std::string& tag) { return health.quality.currentQuality(tag); },
                          [&health] { return health.record.currentHealth(); },
                          [&health](const healthSnapshot& h) { health.record.setHealth(h); },
                          [&health]() -> StopSignal& { return health.monitor.healthStop(); }};
}

SwitchLoop::SwitchLoop(TunnelState& tunnel, const Clock& clock, const ProcessSettings& settings,
                       const ChannelPreference& pref, Rebuild rebuild, SwitchHealthView health,
                       ControlPlaneStores stores, KernelTunnelView kernel)
    : tunnel_(tunnel),
      clock_(clock),
      settings_(settings),
      pref_(pref),
      rebuild_(std::move(rebuild)),
      health_(std::move(health)),
      stores_(stores),
      kernel_(std::move(kernel)),
      retry_(
          tunnel, clock, settings, pref,
          [this](const std::string& target, bool curOK, long long curDelay) { chanswitchApply(target, curOK, curDelay); },
          stores) {}

SwitchLoop::~SwitchLoop() { waitSwitchLoopEnded(); }

void SwitchLoop::resetCountersLocked() {
  cs_.failRun = cs_.runWG = cs_.runTJ = cs_.runHy2 = cs_.runWarp = cs_.runDefault = 0;
}

bool SwitchLoop::inCooldownLocked() const { return cs_.last && clock_.now() - *cs_.last < chanswitchCooldown; }

void SwitchLoop::chanswitchLoop(StopSignal& stop) {
  while (!stop.waitFor(chanswitchPeriod)) {
    guardCycle([this] { chanswitchCheck(); }, [](const std::string& f) { logMsg("[CHAN] 切换检查 panic: %v", f); });
  }
}

void SwitchLoop::chanswitchResetRun() {
  std::lock_guard<std::mutex> l(mu_);
  resetCountersLocked();
}

std::pair<bool, long long> SwitchLoop::chanswitchProbeCandidate(const std::string& name, const std::string& tag) {
  auto [ok, delay] = health_.channelHealthy(tag, chanswitchProbeTimeoutMS);
  probeLog_.logCandidateProbe(name, tag, ok, delay);
  return {ok, delay};
}

void SwitchLoop::chanswitchCheck() {
  if (settings_.simulateMode) return;
  auto& ts = tunnel_;
  if (ts.isStoppedByUser()) {
    chanswitchResetRun();
    return;
  }
  TunnelSnapshot snap = ts.snapshot();
  if (!snap.wgReady) {
    chanswitchResetRun();
    retry_.chanswitchRetryRegister();
    return;
  }
  if (!pref_.GetChannelPref().empty()) {
    chanswitchCheckDefaultOnly(snap.chanMode);
    return;
  }

  const std::string& current = snap.chanMode;
  bool hasTJ = stores_.channelParams.trojan.get().has_value();
  std::string curTag = activeChannelTag(current, kernel_);
  auto [curOK, curDelay] = health_.channelHealthy(curTag, chanswitchProbeTimeoutMS);
  bool curTrafficOK = health_.channelTrafficOK(curTag).first;
  auto q = health_.currentQuality(curTag);
  bool curHardDown = q && q->HardDown && q->HomeUp;

  chanswitchInput in;
  in.Current = current;
  in.CurOK = curOK;
  in.CurTrafficOK = curTrafficOK;
  in.CurHardDown = curHardDown;
  in.WgOK = in.TjOK = in.Hy2OK = in.WarpOK = curOK;
  if (current != "wg") {
    if (wgEndpointUsable(kernel_.inUse())) {
      in.WgOK = chanswitchProbeCandidate("wg", activeChannelTag("wg", kernel_)).first;
    } else {
      in.WgOK = false;
      if (!loggedWGSkip_) {
        loggedWGSkip_ = true;
        logMsg("[CHAN] 跳过 wg 探测: %s",
               "endpoint 模式在 Windows 上不处理 WireGuard 握手响应(sing-box issue #342), 这条通道在本平台上不可能通; "
               "内核态模式(QX_TUNNEL=kernel)走 wireguard.exe 不受影响");
      }
    }
  }
  if (current != "trojan") in.TjOK = hasTJ && chanswitchProbeCandidate("trojan", "trojan-ep").first;
  in.Hy2Available = stores_.channelParams.hy2.get().has_value();
  if (current != "hy2") in.Hy2OK = in.Hy2Available && chanswitchProbeCandidate("hy2", "hy2-ep").first;
  in.WarpAvailable = stores_.warp.warpHasEndpoint();
  if (current != "warp") in.WarpOK = in.WarpAvailable && chanswitchProbeCandidate("warp", "warp-ep").first;

  bool forgave = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (curOK) {
      cs_.failRun = 0;
      cs_.justSwitched = false;
    } else if (cs_.justSwitched) {
      forgave = true;
      cs_.justSwitched = false;
    } else {
      cs_.failRun += 1;
    }
    cs_.runWG = nextRun(cs_.runWG, current == "wg", in.WgOK);
    cs_.runTJ = nextRun(cs_.runTJ, current == "trojan", in.TjOK);
    cs_.runHy2 = nextRun(cs_.runHy2, current == "hy2", in.Hy2OK);
    cs_.runWarp = nextRun(cs_.runWarp, current == "warp", in.WarpOK);
    in.FailRun = cs_.failRun;
    in.WgRun = cs_.runWG;
    in.TjRun = cs_.runTJ;
    in.Hy2Run = cs_.runHy2;
    in.WarpRun = cs_.runWarp;
    in.InCooldown = inCooldownLocked();
    in.TargetProbedOK = cs_.lastTargetOK;
  }
  if (forgave) logMsg("[CHAN] 刚切到 %s, 第一轮探测失败不算数(新内核噪声)", current);

  std::string target = chanswitchDecide(in);
  if (target.empty()) return;
  bool targetOK = false;
  if (target == "wg") targetOK = in.WgOK;
  else if (target == "trojan") targetOK = in.TjOK;
  else if (target == "hy2") targetOK = in.Hy2OK;
  else if (target == "warp") targetOK = in.WarpOK;
  {
    std::lock_guard<std::mutex> l(mu_);
    cs_.lastTargetOK = targetOK;
  }
  chanswitchApply(target, curOK, curDelay);
}

void SwitchLoop::chanswitchCheckDefaultOnly(const std::string& current) {
  std::string pref = pref_.GetChannelPref();
  std::string prefTag = pref_.channelPrefTag();
  std::string curTag = activeChannelTag(current, kernel_);
  auto [curOK, curDelay] = health_.channelHealthy(curTag, chanswitchProbeTimeoutMS);
  bool curTrafficOK = health_.channelTrafficOK(curTag).first;
  int failRun;
  bool cooling;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (curOK) {
      cs_.failRun = 0;
      cs_.justSwitched = false;
    } else if (cs_.justSwitched) {
      cs_.justSwitched = false;
    } else {
      cs_.failRun += 1;
    }
    failRun = cs_.failRun;
    cooling = inCooldownLocked();
  }
  if (cooling) return;

  if (current == pref) {
    if (curTrafficOK || failRun < chanswitchFailThreshold) return;
    logMsg("[CHAN] 默认协议 %s 连续 %d 轮不通且无流量 -> 退直连", pref, failRun);
    chanswitchApply("direct", curOK, curDelay);
    return;
  }
  if (current == "direct") {
    auto [ok, delay] = health_.channelHealthy(prefTag, chanswitchProbeTimeoutMS);
    int run;
    {
      std::lock_guard<std::mutex> l(mu_);
      cs_.runDefault = ok ? cs_.runDefault + 1 : 0;
      run = cs_.runDefault;
    }
    if (!ok || run < chanswitchRunThreshold) return;
    logMsg("[CHAN] 默认协议 %s 连续 %d 轮探测通过 -> 从直连恢复", pref, run);
    chanswitchApply(pref, false, delay);
    return;
  }
  bool usable = pref_.defaultChannelUsable(health_.currentHealth(), tunnel_.snapshot().wgReady);
  std::string target = usable ? pref : "direct";
  logMsg("[CHAN] 当前在 %s, 与默认协议 %s 不符 -> 对齐到 %s", current, pref, target);
  chanswitchApply(target, curOK, curDelay);
}

void SwitchLoop::chanswitchApply(const std::string& target, bool curOK, long long curDelay) {
  std::string cur = tunnel_.snapshot().chanMode;
  if (target == cur) return;
  std::string shown = cur.empty() ? "(无通道)" : cur;
  if (curOK) logMsg("[CHAN] %s(%dms) -> %s: 重建配置并重启内核 (约 1 秒流量中断)", shown, curDelay, target);
  else logMsg("[CHAN] %s 探测不通 -> %s: 重建配置并重启内核", shown, target);

  if (rebuild_(target)) {
    {
      std::lock_guard<std::mutex> l(mu_);
      cs_.last = clock_.now();
      cs_.justSwitched = true;
      resetCountersLocked();
    }
    logMsg("[CHAN] 已切到 %s", target);
    return;
  }
  if (!cur.empty()) {
    logMsg("[CHAN] 切到 %s 失败, 回滚到 %s", target, cur);
    if (!rebuild_(cur)) logMsg("[CHAN] !! 回滚到 %s 也失败, 通道状态不可信, 请重连", cur);
  } else {
    logMsg(
        "[CHAN] 切到 %s 失败; 当前通道状态为空, 没有可回滚的目标 —— 内核运行模式未知时任何重建都会被同一道闸拦下, "
        "不再重复尝试",
        target);
  }
  std::lock_guard<std::mutex> l(mu_);
  cs_.last = clock_.now();
  resetCountersLocked();
}

void SwitchLoop::chanswitchStart() {
  std::lock_guard<std::mutex> l(threadMu_);
  if (started_) return;
  StopSignal& stop = health_.healthStop();
  if (stop.stopped()) return;
  started_ = true;
  thread_ = std::thread([this, &stop] { chanswitchLoop(stop); });
}

bool SwitchLoop::chanswitchLoopStarted() {
  std::lock_guard<std::mutex> l(threadMu_);
  return started_;
}

void SwitchLoop::waitSwitchLoopEnded() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(threadMu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

ChanswitchState SwitchLoop::chanswitchState() {
  std::lock_guard<std::mutex> l(mu_);
  return cs_;
}

SessionSwitchLoop sessionSwitchLoopOf(SwitchLoop& loop) {
  return SessionSwitchLoop{[&loop] { loop.chanswitchVerifyStartup(); }, [&loop] { loop.chanswitchResetRun(); },
                           [&loop] { loop.chanswitchStart(); }};
}

}  // namespace qx::server
