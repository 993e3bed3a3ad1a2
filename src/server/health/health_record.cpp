#include "server/health/health_record.h"

#include <mutex>
#include <optional>

#include "common/clock.h"
#include "server/config/channels.h"
#include "server/controlplane/warp.h"
#include "server/health/quality.h"
#include "server/health/traffic.h"
#include "server/shell/log.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

// Used once the wait for a first pass has run out. The last text serves the modes not named above
// it, "wg" and "warp" among them.
std::string downReasonAfterWait(const std::string& chanMode) {
  if (chanMode == "kq1")
    return "自研协议(kq1)通道未能建立连接。这一段是 本机 -> 本地桥 -> VPS 中继, 先确认本地桥进程在跑、中继服务已起, "
           "再看握手是否被网络拍掉 (桥端日志开 KQ1_BRIDGE_DEBUG=1 可看逐包)。";
  if (chanMode == "hy2")
    return "Hysteria2(UDP/8443) 通道也未能建立连接。它与 WireGuard 同为 UDP 通道, 两者都不通说明 UDP "
           "整体出不去(不是单个端口被掐), 建议换线路或换运营商, 改端口多半没用。";
  if (chanMode == "trojan")
    return "Trojan(TCP) 通道也未能建立连接。TCP 本身可用, 所以更可能是服务端未运行、证书或密码不匹配, 或 TCP "
           "也被中途阻断 —— 可稍后重试, 或换手机热点等其它网络验证。";
  return "隧道握手始终未完成。已确认你的网络能正常向外发送, 但服务器的回包到不了本机 —— 通常是宽带或路由器阻断了外部发起的 "
         "UDP。UDP 隧道在这类网络下无法建立, 可换用手机热点等其它网络验证。";
}

// Separates three cases before the parameters are ready: no mode chosen yet, which also sets
// NotConnected, the direct mode, and a tunnel mode, which is down with the session's own error
// when there is one.
healthSnapshot notReadyRecord(const TunnelSnapshot& snap) {
  healthSnapshot h;
  if (snap.chanMode.empty()) {
    h.State = "direct";
    h.NotConnected = true;
    h.Reason = "尚未连接, 当前未走隧道(直连)";
  } else if (snap.chanMode == "direct") {
    h.State = "direct";
    h.Reason = "当前在直连上(未加速), 隧道参数尚未就绪";
  } else {
    h.State = "down";
    h.Reason = snap.wgErr.empty() ? "隧道参数未就绪" : snap.wgErr;
  }
  return h;
}

}  // namespace

std::string activeChannelTag(const std::string& chanMode, const KernelTunnelView& kernel) {
  return channelOutboundTag(chanMode, kernel);
}

HealthRecord::HealthRecord(const Clock& clock) : clock_(clock) {}

void HealthRecord::setHealth(const healthSnapshot& h) {
  std::lock_guard<std::mutex> l(mu_);
  cur_ = h;
  checked_ = clock_.now();
}

healthSnapshot HealthRecord::currentHealth() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!checked_ || clock_.now() - *checked_ > healthFreshFor) return healthSnapshot{.Stale = true};
  return cur_;
}

healthSnapshot measureHealth(WarpState& warp, TunnelState& tunnel, const KernelTunnelView& kernel, const CoreAPI& core,
                             QualityProbe& quality) {
  TunnelSnapshot snap = tunnel.snapshot();
  if (!snap.wgReady) return notReadyRecord(snap);
  const std::string& chanMode = snap.chanMode;
  std::string tag = activeChannelTag(chanMode, kernel);
  auto [urlOK, delay] = channelHealthy(core, tag, healthProbeTimeoutMS);
  auto [trafficSeen, connTotal] = channelTrafficOK(core, tag);
  quality.startQualityProbe(tag, qualityProbeTimeoutMS);
  double elapsed = tunnel.readyElapsed();
  bool ok = urlOK || trafficSeen;

  healthSnapshot h;
  h.OK = ok;
  h.DelayMS = delay;
  h.Probed = chanMode;
  h.ElapsedSec = elapsed;
  if (auto q = quality.currentQuality(tag)) h.Quality = qualitySampleJSON(*q);
  if (!ok) h.ConnTotal = connTotal;

  if (chanMode == "direct") {
    h.State = "direct";
    h.Reason = ok ? "当前在直连上(未加速)。默认直连可用, 隧道验通后会自动切过去"
                  : "当前在直连上, 但网络本身不通 —— 这是网络问题, 与隧道无关";
  } else if (ok) {
    h.State = "up";
  } else if (elapsed < 0) {
    h.State = "down";
    h.Reason = snap.wgErr.empty() ? "隧道参数未就绪, 未建立握手" : snap.wgErr;
  } else if (elapsed < static_cast<double>(healthPendingFor.count())) {
    h.State = "pending";
  } else {
    h.State = "down";
    h.Reason = downReasonAfterWait(chanMode);
  }

  if (chanMode == "warp") {
    std::string endpoint = jsonStr(warp.warpStatus(), "endpoint");
    if (!endpoint.empty()) warp.reportWarpProbe(endpoint, ok, delay);
  }
  return h;
}

Json healthSnapshotJSON(const healthSnapshot& h) {
  Json j{{"ok", h.OK},
         {"delay_ms", h.DelayMS},
         {"stale", h.Stale},
         {"traffic_seen", h.TrafficSeen},
         {"conn_total", h.ConnTotal},
         {"state", h.State},
         {"reason", h.Reason},
         {"elapsed_sec", h.ElapsedSec}};
  if (!h.Probed.empty()) j["probed"] = h.Probed;
  if (h.NotConnected) j["not_connected"] = true;
  if (!h.Quality.is_null()) j["quality"] = h.Quality;
  return j;
}

HealthView healthView(const healthSnapshot& h) {
  // Filled by position, so this order has to match the fields of HealthView.
  return HealthView{h.OK, h.DelayMS, h.Stale, h.State, h.NotConnected, h.Reason, h.ElapsedSec, h.Quality};
}

}  // namespace qx::server
