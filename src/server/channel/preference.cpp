#include "server/channel/preference.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "server/channel/health_snapshot.h"
#include "server/config/channels.h"
#include "server/config/text_rules.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/warp.h"
#include "server/relay/kq1_channel.h"
#include "server/shell/log.h"

namespace qx::server {

namespace {

std::string normalise(const std::string& p) { return toLowerText(trimSpace(p)); }

std::string joined(const std::vector<std::string>& names, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
  return out;
}

// A fresh record that probed this very channel and found it down vetoes it.
bool vetoedByHealth(const healthSnapshot& h, const std::string& channel) {
  // The result of a probe of another channel, or a stale one, says nothing here and does not veto.
  return h.Probed == channel && !h.OK && !h.Stale;
}

std::string tagOf(const std::string& pref) { return std::string(selectableChannelTag(pref)); }

}  // namespace

ChannelPreference::ChannelPreference(std::function<bool()> kq1BridgeAlive, const ChannelParams& params,
                                     const WarpState& warp)
    : kq1BridgeAlive_(std::move(kq1BridgeAlive)), params_(params), warp_(warp) {}

void ChannelPreference::storePref(const std::string& name) {
  std::unique_lock<std::shared_mutex> l(mu_);
  name_ = name;
}

std::string ChannelPreference::GetChannelPref() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return name_;
}

Error ChannelPreference::SetChannelPref(const std::string& p) {
  std::string name = normalise(p);
  if (name.empty() || name == "auto") {
    storePref("");
    logMsg("[CHAN] 默认协议已清除, 恢复四级降级链");
    return {};
  }
  if (std::string_view tag = selectableChannelTag(name); !tag.empty()) {
    if (name == "kq1" && !kq1Enabled(params_.relay))
      return errorf("自研协议通道未启用: 先设 %s=<中继地址:端口> 再设为默认协议", "KQ1_RELAY");
    storePref(name);
    logMsg("[CHAN] 默认协议 = %s (%s)。注意: 该通道不通将**直接退直连**,不再尝试其它隧道 —— 想恢复自动降级请设 QX_CHAN_PREF=auto",
           name, tag);
    return {};
  }
  return errorf("不能设为默认的通道 %q, 可选: %s (trojan 是 TCP 通道, 在丢包环境下会 TCP-over-TCP, 故不开放)", name,
                joined(selectableNames(params_.relay), " / "));
}

void ChannelPreference::initChannelPref() {
  const char* env = std::getenv("QX_CHAN_PREF");
  std::string v = normalise(env ? env : "");
  if (v.empty() || v == "auto") return;
  if (Error err = SetChannelPref(v)) {
    logMsg("[CHAN] %s 配错, 已忽略(走原降级链): %v", "QX_CHAN_PREF", err);
    storePref("");
  }
}

std::vector<std::string> selectableNames(const RelayParams& delivered) {
  std::vector<std::string> out{"wg", "hy2", "warp"};
  if (kq1Enabled(delivered)) out.push_back("kq1");
  return out;
}

std::string ChannelPreference::channelPrefTag() const { return tagOf(GetChannelPref()); }

Json ChannelPreference::chanPrefStatus() const {
  std::string p = GetChannelPref();
  std::string tag = tagOf(p);
  return Json{{"set", !p.empty()},
              {"channel", p},
              {"tag", tag},
              {"exclusive", !p.empty()},
              {"selectable", selectableNames(params_.relay)}};
}

bool ChannelPreference::defaultChannelUsable(const healthSnapshot& h, bool wgReady) const {
  std::string p = GetChannelPref();
  if (p == "wg") {
    return GetChannelPref() == "wg" && wgReady && h.OK && !h.Stale && h.Probed == "wg";
  }
  if (p == "kq1") return kq1Enabled(params_.relay) && kq1BridgeAlive_() && !vetoedByHealth(h, "kq1");
  if (p == "hy2") return params_.hy2.get().has_value() && !vetoedByHealth(h, "hy2");
  if (p == "warp") return warp_.warpHasEndpoint() && !vetoedByHealth(h, "warp");
  return false;
}

}  // namespace qx::server
