// The check right after every successful core start: a fresh channel that
// does not answer falls back to direct; a start deferred to direct moves onto
// its wanted channel once that answers.
#include <mutex>

#include "common/format.h"
#include "server/config/channels.h"
#include "server/health/health_record.h"
#include "server/health/quality.h"
#include "server/shell/log.h"
#include "server/shell/tunnel_state.h"
#include "server/switching/switch_loop.h"

namespace qx::server {

namespace {

std::string takeWantChan(TunnelState& ts, bool clear) {
  std::lock_guard<std::mutex> l(ts.mu);
  std::string want = ts.wantChan;
  if (clear) ts.wantChan.clear();
  return want;
}

}  // namespace

void SwitchLoop::setVerifiedUp(const std::string& channel, long long delay) {
  health_.setHealth(healthSnapshot{.OK = true, .DelayMS = delay, .Probed = channel, .State = "up"});
}

void SwitchLoop::markFallbackFailed(const std::string& what) {
  logMsg("[CHAN] !! 退回直连也失败(%s), 通道状态不可信", what);
  health_.setHealth(healthSnapshot{.OK = false,
                                   .Probed = what,
                                   .State = "down",
                                   .Reason =
                                       "加密通道不通, 且退回直连也失败 —— 当前流量的实际去向未知, 请断开后重新连接客户端。"});
}

void SwitchLoop::chanswitchVerifyStartup() {
  if (settings_.simulateMode) return;
  TunnelSnapshot snap = tunnel_.snapshot();
  if (!snap.wgReady) return;
  std::string want = takeWantChan(tunnel_, false);

  if (want.empty() || want == "direct") {
    const std::string& current = snap.chanMode;
    if (current.empty() || current == "direct") return;
    std::string tag = activeChannelTag(current, kernel_);
    auto [ok, delay] = health_.channelHealthy(tag, chanswitchProbeTimeoutMS);
    if (ok) {
      setVerifiedUp(current, delay);
      logMsg("[CHAN] 起后自检: %s (%s) 通", current, tag);
      return;
    }
    logMsg("[CHAN] 起后自检: %s (%s) **不通** -> 退到直连(不加速)", current, tag);
    if (rebuild_("direct")) {
      health_.setHealth(healthSnapshot{.OK = false,
                                       .Probed = "direct",
                                       .State = "down",
                                       .Reason = "WireGuard 与 Trojan 两条通道都没能建立连接, 游戏流量当前直连(不加速)。"
                                                 "请检查服务端状态, 或换手机热点等其它网络验证。"});
    } else {
      markFallbackFailed(current);
    }
    return;
  }

  std::string tag = channelOutboundTag(want, kernel_);
  auto [ok, delay] = health_.channelHealthy(tag, chanswitchProbeTimeoutMS);
  if (ok) {
    logMsg("[CHAN] 起后自检: %s (%s) 通 -> 切过去", want, tag);
    takeWantChan(tunnel_, true);
    if (rebuild_(want)) {
      setVerifiedUp(want, delay);
    } else {
      logMsg("[CHAN] !! 切到 %s 失败, 退回直连", want);
      if (!rebuild_("direct")) markFallbackFailed(want);
    }
    return;
  }
  logMsg("[CHAN] 起后自检: %s (%s) **不通** -> 留在直连(不加速)", want, tag);
  takeWantChan(tunnel_, true);
  health_.setHealth(healthSnapshot{.OK = false,
                                   .Probed = "direct",
                                   .State = "down",
                                   .Reason = fmt("%s 通道探测不通, 已保持直连(不加速)。默认直连可用, 不会把流量送进一条不通的路。",
                                                 want)});
}

}  // namespace qx::server
