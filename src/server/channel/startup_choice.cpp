/*
 * Picks one exit for a session start, points the document's channel rules at it and records the
 * choice in the TunnelState. chooseStartupChannel lets chooseChannel route by forced channel,
 * preference or health record; an automatic choice then has its node tested, and falls back to
 * direct with the wish kept in wantChan. The lock ts.mu is taken only for short reads and writes,
 * because setChanMode takes it too and the node test can wait on the network.
 */
#include "server/channel/startup_choice.h"

#include <mutex>

#include "server/channel/preference.h"
#include "server/channel/retry.h"
#include "server/config/channels.h"
#include "server/config/remap.h"
#include "server/controlplane/channel_params.h"
#include "server/shell/log.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

// Only a fresh failure of this very channel counts. A failed record for "hy2" says nothing about
// "trojan", which stays usable.
bool downAndFresh(const healthSnapshot& h, const std::string& channel) {
  return h.Probed == channel && !h.OK && !h.Stale;
}

void setChanMode(TunnelState& ts, const std::string& mode) {
  std::lock_guard<std::mutex> l(ts.mu);
  ts.chanMode = mode;
}

// Sets the document's exit and chanMode together, so the two agree after each branch. The tag and
// the mode differ in form: "warp-ep" goes with "warp".
void routeTo(TunnelState& ts, Json& doc, const std::string& tag, const std::string& mode) {
  remapOutbounds(doc, tag);
  setChanMode(ts, mode);
}

// Step A: exactly one branch routes the document and sets chanMode.
void chooseChannel(const ChannelParams& params, TunnelState& ts, Json& doc, const std::string& wgTag,
                   const std::string& forced, const ChannelPreference& preference, const std::string& pref,
                   const healthSnapshot& h, const KernelTunnelView& kernel) {
  // A forced channel outranks the preference: with both set, this block is skipped and the next
  // one routes.
  if (forced.empty() && !pref.empty()) {
    if (preference.defaultChannelUsable(h, ts.snapshot().wgReady)) {
      routeTo(ts, doc, preference.channelPrefTag(), pref);
      logMsg("[CHAN] 默认协议 %s 可用 -> 只用它 (不通将直接退直连, 不降级)", pref);
    } else {
      routeTo(ts, doc, tagDirect, "direct");
      logMsg("[CHAN] 默认协议 %s 不可用 -> 直连(不加速)。已跳过其它隧道: 设了默认协议就是互斥选择", pref);
    }
    return;
  }
  if (!forced.empty()) {
    // The health record is not consulted for a forced channel. For "wg" the kernel view decides
    // between the adapter's exit and the user-space endpoint.
    std::string tag = channelOutboundTag(forced, kernel);
    routeTo(ts, doc, tag, forced);
    logMsg("[CHAN] 按指定通道重建: %s (outbound %s)", forced, tag);
    return;
  }
  // Used only to word the Trojan message: parameters ready but the probe failed, or parameters not
  // ready.
  bool readyForTrojanMessage = ts.snapshot().wgReady;
  if (wgChannelUsable(ts.snapshot().wgReady, h)) {
    routeTo(ts, doc, wgTag, "wg");
    return;
  }
  // Once Hysteria2 parameters exist, the walk ends in this block. A fresh failure leads to direct;
  // Trojan and WARP are considered only without these parameters.
  if (auto hy2 = params.hy2.get()) {
    if (!hy2UsableFromHealth(h)) {
      routeTo(ts, doc, tagDirect, "direct");
      logMsg("[CHAN] WireGuard 探测不通, 且上次探测确认 Hysteria2(%s:%d) 也不通 -> 直连(不加速)", hy2->Server, hy2->Port);
    } else {
      routeTo(ts, doc, tagHy2, "hy2");
      logMsg("[CHAN] WireGuard 探测不通 -> 改走 Hysteria2(UDP, 无 TCP 队头阻塞)");
    }
    return;
  }
  // The record names a single probed channel, so when it shows Trojan down it cannot also show
  // WARP down. In that case WARP is chosen whenever its endpoint is in the document.
  if (auto tj = params.trojan.get()) {
    if (trojanUsableFromHealth(h)) {
      routeTo(ts, doc, tagTrojan, "trojan");
      if (readyForTrojanMessage) logMsg("[CHAN] WireGuard 参数就绪但探测不通(握手未完成) -> 改走 Trojan(TCP 备份通道)");
      else logMsg("[CHAN] WireGuard 未就绪 -> 改走 Trojan(TCP 备份通道)");
    } else if (warpTagInstalled(doc) && warpUsableFromHealth(h)) {
      routeTo(ts, doc, tagWarp, "warp");
      logMsg("[CHAN] WireGuard/Hy2/Trojan 全不通 -> 改走 WARP(Cloudflare 备用出口)");
    } else {
      routeTo(ts, doc, tagDirect, "direct");
      logMsg("[CHAN] WireGuard 探测不通, 且上次探测确认 Trojan(%s:%d) 也不通 -> 直连(不加速)", tj->Server, tj->Port);
    }
    return;
  }
  if (warpTagInstalled(doc) && warpUsableFromHealth(h)) {
    routeTo(ts, doc, tagWarp, "warp");
    logMsg("[CHAN] 无自建 VPS 通道可用 -> 改走 WARP(试用通道)");
    return;
  }
  routeTo(ts, doc, tagDirect, "direct");
  logMsg("[CHAN] 现有通道均不可用, 且无可用 WARP 端点 -> 游戏规则全部直连 (不加速)");
}

}  // namespace

// A stale record never counts as a positive one, whatever its OK says.
bool wgChannelUsable(bool wgReady, const healthSnapshot& h) { return wgReady && h.OK && !h.Stale && h.Probed == "wg"; }
// Unlike WireGuard, which needs a fresh success, these three channels are usable until a fresh
// failure names them, so one that was not probed may be tried.
bool hy2UsableFromHealth(const healthSnapshot& h) { return !downAndFresh(h, "hy2"); }
bool trojanUsableFromHealth(const healthSnapshot& h) { return !downAndFresh(h, "trojan"); }
bool warpUsableFromHealth(const healthSnapshot& h) { return !downAndFresh(h, "warp"); }

bool warpTagInstalled(const Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("endpoints");
  if (it == doc.end() || !it->is_array()) return false;
  for (const auto& ep : *it)
    if (ep.is_object() && ep.contains("tag") && ep["tag"].is_string() && ep["tag"] == tagWarp) return true;
  return false;
}

void chooseStartupChannel(const ControlPlaneStores& stores, TunnelState& ts, Json& doc, const std::string& wgTag,
                          const std::string& forced, const healthSnapshot& h, const ChannelPreference& preference,
                          const std::string& localCfgPath, const KernelTunnelView& kernel) {
  // Read once, so that the branch taken in chooseChannel and the test in step B go by the same
  // value.
  std::string pref = preference.GetChannelPref();
  // Routing rewrites only the references that still name a tunnel exit, so
  // a document already pointed at "trojan-ep" cannot be pointed at "direct"
  // afterwards; the deferred start below routes this copy instead.
  const Json unrouted = doc;
  chooseChannel(stores.channelParams, ts, doc, wgTag, forced, preference, pref, h, kernel);

  // Step B: start now, or start on direct until the post-start check confirms.
  if (!forced.empty() || !pref.empty()) {
    // A forced or pinned channel starts without a node test, so a wish left from an earlier start
    // is dropped.
    std::lock_guard<std::mutex> l(ts.mu);
    ts.wantChan.clear();
    return;
  }
  std::string want;
  {
    std::lock_guard<std::mutex> l(ts.mu);
    want = ts.chanMode;
  }
  if (want.empty() || want == "direct") return;
  // Here want is "wg", "hy2", "trojan" or "warp". Only Trojan is dialled, for up to 3 s; the two
  // UDP channels need just a host and a port, and WARP passes as it is.
  if (!channelNodeReachable(stores, ts, want, localCfgPath)) {
    {
      // Both fields change under one lock, so a reader holding it cannot see the wish without the
      // direct mode.
      std::lock_guard<std::mutex> l(ts.mu);
      ts.wantChan = want;
      ts.chanMode = "direct";
    }
    doc = unrouted;
    remapOutbounds(doc, tagDirect);
    logMsg("[CHAN] 节点探测不通 -> 先按直连起(默认直连), %s 验通后才切过去", want);
    return;
  }
  logMsg("[CHAN] 节点端口可达 -> 直接按 %s 起(免去一次重建)", want);
}

}  // namespace qx::server
