#include "server/switching/switch_loop.h"

#include <mutex>
#include <thread>

#include "common/loop.h"
#include "server/channel/preference.h"
#include "server/channel/retry.h"
#include "server/channel/seams.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/tunnel_params.h"
#include "server/controlplane/warp.h"
#include "server/health/health_record.h"
#include "server/health/monitor.h"
#include "server/health/quality.h"
#include "server/health/traffic.h"
#include "server/session/session.h"
#include "server/shell/log.h"
#include "server/shell/process_settings.h"
#include "server/shell/tunnel_state.h"
#include "server/switching/decide.h"
#include "server/switching/probe_log.h"

namespace qx::server {

namespace {

std::mutex chanswitchMu;
ChanswitchState cs;  // guarded by chanswitchMu

// Only the loop thread touches it.
bool chanswitchLoggedWGSkip = false;

struct LoopThread {
  std::mutex mu;
  bool started = false;  // chanswitchOnce
  std::thread thread;
};
LoopThread& loopThread() {
  static LoopThread* t = new LoopThread();  // never destroyed: the thread runs to process end
  return *t;
}

void resetCountersLocked() {
  cs.failRun = cs.runWG = cs.runTJ = cs.runHy2 = cs.runWarp = cs.runDefault = 0;
}

bool inCooldownLocked() { return cs.last && clock().now() - *cs.last < chanswitchCooldown; }

int nextRun(int run, bool isCurrent, bool ok) { return (isCurrent || !ok) ? 0 : run + 1; }

void chanswitchLoop(StopSignal& stop) {
  while (!stop.waitFor(chanswitchPeriod)) {
    guardCycle(chanswitchCheck, [](const std::string& f) { logMsg("[CHAN] 切换检查 panic: %v", f); });
  }
}

}  // namespace

std::function<bool(const std::string&)>& chanswitchRebuild() {
  static std::function<bool(const std::string&)> rebuild = rebuildWithChannel;
  return rebuild;
}

void chanswitchResetRun() {
  std::lock_guard<std::mutex> l(chanswitchMu);
  resetCountersLocked();
}

std::pair<bool, long long> chanswitchProbeCandidate(const std::string& name, const std::string& tag) {
  auto [ok, delay] = channelHealthy(tag, chanswitchProbeTimeoutMS);
  logCandidateProbe(name, tag, ok, delay);
  return {ok, delay};
}

void chanswitchCheck() {
  if (processSettings().simulateMode) return;
  auto& ts = tunnelState();
  if (ts.isStoppedByUser()) {
    chanswitchResetRun();
    return;
  }
  TunnelSnapshot snap = ts.snapshot();
  if (!snap.wgReady) {
    chanswitchResetRun();
    chanswitchRetryRegister();
    return;
  }
  if (!GetChannelPref().empty()) {
    chanswitchCheckDefaultOnly(snap.chanMode);
    return;
  }

  const std::string& current = snap.chanMode;
  bool hasTJ = getTrojan().has_value();
  std::string curTag = activeChannelTag(current);
  auto [curOK, curDelay] = channelHealthy(curTag, chanswitchProbeTimeoutMS);
  bool curTrafficOK = channelTrafficOK(curTag).first;
  auto q = currentQuality(curTag);
  bool curHardDown = q && q->HardDown && q->HomeUp;

  chanswitchInput in;
  in.Current = current;
  in.CurOK = curOK;
  in.CurTrafficOK = curTrafficOK;
  in.CurHardDown = curHardDown;
  in.WgOK = in.TjOK = in.Hy2OK = in.WarpOK = curOK;
  if (current != "wg") {
    if (wgEndpointUsable()) {
      in.WgOK = chanswitchProbeCandidate("wg", activeChannelTag("wg")).first;
    } else {
      in.WgOK = false;
      if (!chanswitchLoggedWGSkip) {
        chanswitchLoggedWGSkip = true;
        logMsg("[CHAN] 跳过 wg 探测: %s",
               "endpoint 模式在 Windows 上不处理 WireGuard 握手响应(sing-box issue #342), 这条通道在本平台上不可能通; "
               "内核态模式(QX_TUNNEL=kernel)走 wireguard.exe 不受影响");
      }
    }
  }
  if (current != "trojan") in.TjOK = hasTJ && chanswitchProbeCandidate("trojan", "trojan-ep").first;
  in.Hy2Available = getHy2().has_value();
  if (current != "hy2") in.Hy2OK = in.Hy2Available && chanswitchProbeCandidate("hy2", "hy2-ep").first;
  in.WarpAvailable = warpHasEndpoint();
  if (current != "warp") in.WarpOK = in.WarpAvailable && chanswitchProbeCandidate("warp", "warp-ep").first;

  bool forgave = false;
  {
    std::lock_guard<std::mutex> l(chanswitchMu);
    if (curOK) {
      cs.failRun = 0;
      cs.justSwitched = false;
    } else if (cs.justSwitched) {
      forgave = true;
      cs.justSwitched = false;
    } else {
      cs.failRun += 1;
    }
    cs.runWG = nextRun(cs.runWG, current == "wg", in.WgOK);
    cs.runTJ = nextRun(cs.runTJ, current == "trojan", in.TjOK);
    cs.runHy2 = nextRun(cs.runHy2, current == "hy2", in.Hy2OK);
    cs.runWarp = nextRun(cs.runWarp, current == "warp", in.WarpOK);
    in.FailRun = cs.failRun;
    in.WgRun = cs.runWG;
    in.TjRun = cs.runTJ;
    in.Hy2Run = cs.runHy2;
    in.WarpRun = cs.runWarp;
    in.InCooldown = inCooldownLocked();
    in.TargetProbedOK = cs.lastTargetOK;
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
    std::lock_guard<std::mutex> l(chanswitchMu);
    cs.lastTargetOK = targetOK;
  }
  chanswitchApply(target, curOK, curDelay);
}

void chanswitchCheckDefaultOnly(const std::string& current) {
  std::string pref = GetChannelPref();
  std::string prefTag = channelPrefTag();
  std::string curTag = activeChannelTag(current);
  auto [curOK, curDelay] = channelHealthy(curTag, chanswitchProbeTimeoutMS);
  bool curTrafficOK = channelTrafficOK(curTag).first;
  int failRun;
  bool cooling;
  {
    std::lock_guard<std::mutex> l(chanswitchMu);
    if (curOK) {
      cs.failRun = 0;
      cs.justSwitched = false;
    } else if (cs.justSwitched) {
      cs.justSwitched = false;
    } else {
      cs.failRun += 1;
    }
    failRun = cs.failRun;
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
    auto [ok, delay] = channelHealthy(prefTag, chanswitchProbeTimeoutMS);
    int run;
    {
      std::lock_guard<std::mutex> l(chanswitchMu);
      cs.runDefault = ok ? cs.runDefault + 1 : 0;
      run = cs.runDefault;
    }
    if (!ok || run < chanswitchRunThreshold) return;
    logMsg("[CHAN] 默认协议 %s 连续 %d 轮探测通过 -> 从直连恢复", pref, run);
    chanswitchApply(pref, false, delay);
    return;
  }
  bool usable = defaultChannelUsable(currentHealth());
  std::string target = usable ? pref : "direct";
  logMsg("[CHAN] 当前在 %s, 与默认协议 %s 不符 -> 对齐到 %s", current, pref, target);
  chanswitchApply(target, curOK, curDelay);
}

void chanswitchApply(const std::string& target, bool curOK, long long curDelay) {
  std::string cur = tunnelState().snapshot().chanMode;
  if (target == cur) return;
  std::string shown = cur.empty() ? "(无通道)" : cur;
  if (curOK) logMsg("[CHAN] %s(%dms) -> %s: 重建配置并重启内核 (约 1 秒流量中断)", shown, curDelay, target);
  else logMsg("[CHAN] %s 探测不通 -> %s: 重建配置并重启内核", shown, target);

  if (chanswitchRebuild()(target)) {
    {
      std::lock_guard<std::mutex> l(chanswitchMu);
      cs.last = clock().now();
      cs.justSwitched = true;
      resetCountersLocked();
    }
    logMsg("[CHAN] 已切到 %s", target);
    return;
  }
  if (!cur.empty()) {
    logMsg("[CHAN] 切到 %s 失败, 回滚到 %s", target, cur);
    if (!chanswitchRebuild()(cur)) logMsg("[CHAN] !! 回滚到 %s 也失败, 通道状态不可信, 请重连", cur);
  } else {
    logMsg("[CHAN] 切到 %s 失败; 当前通道状态为空, 没有可回滚的目标 —— 内核运行模式未知时任何重建都会被同一道闸拦下, "
           "不再重复尝试",
           target);
  }
  std::lock_guard<std::mutex> l(chanswitchMu);
  cs.last = clock().now();
  resetCountersLocked();
}

void chanswitchStart() {
  auto& t = loopThread();
  std::lock_guard<std::mutex> l(t.mu);
  if (t.started) return;
  StopSignal& stop = healthStop();
  if (stop.stopped()) return;
  t.started = true;
  t.thread = std::thread([&stop] { chanswitchLoop(stop); });
}

bool chanswitchLoopStarted() {
  auto& t = loopThread();
  std::lock_guard<std::mutex> l(t.mu);
  return t.started;
}

void joinSwitchLoop() {
  std::thread loop;
  {
    auto& t = loopThread();
    std::lock_guard<std::mutex> l(t.mu);
    loop.swap(t.thread);
  }
  // Outside the lock: a rebuild in the loop asks chanswitchStart.
  if (loop.joinable()) loop.join();
}

void installSwitchLoop() {
  auto& s = switchLoopSeam();
  s.verifyStartup = chanswitchVerifyStartup;
  s.resetRun = chanswitchResetRun;
  s.ensureRunning = chanswitchStart;
  s.apply = chanswitchApply;
}

ChanswitchState chanswitchStateForTest() {
  std::lock_guard<std::mutex> l(chanswitchMu);
  return cs;
}

void resetChanswitchForTest() {
  {
    auto& t = loopThread();
    std::lock_guard<std::mutex> l(t.mu);
    if (t.thread.joinable()) t.thread.join();  // the caller closed the monitors' signal first
    t.started = false;
  }
  {
    std::lock_guard<std::mutex> l(chanswitchMu);
    cs = ChanswitchState{};
  }
  chanswitchLoggedWGSkip = false;
  resetProbeLogForTest();
  chanswitchRebuild() = rebuildWithChannel;
}

}  // namespace qx::server
