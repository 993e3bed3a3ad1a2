#include "server/controlplane/relay_params.h"

#include "server/shell/log.h"

namespace qx::server {

void RelayParams::setKQ1Params(const std::string& relay, const std::string& psk, bool makeDefault) {
  state_.set(kq1Cfg{relay, psk, makeDefault});
}

void RelayParams::clearKQ1Params() { state_.clear(); }

std::optional<kq1Cfg> RelayParams::kq1Delivered() const { return state_.get(); }

void RelayParams::setChannelPrefAccess(ChannelPrefAccess access) {
  std::lock_guard<std::mutex> l(prefAccessMu_);
  prefAccess_ = std::move(access);
}

ChannelPrefAccess RelayParams::currentPrefAccess() const {
  std::lock_guard<std::mutex> l(prefAccessMu_);
  return prefAccess_;
}

void RelayParams::syncKQ1DefaultPref() {
  ChannelPrefAccess pref = currentPrefAccess();
  if (!pref.get || !pref.set) return;
  auto delivered = kq1Delivered();
  bool want = delivered && delivered->Default;

  std::lock_guard<std::mutex> l(prefAutoMu_);
  std::string current = pref.get();
  if (want) {
    if (current.empty()) {
      if (Error e = pref.set("kq1")) {
        logMsg("[KQ1] 服务端要求将它设为默认协议, 但设置失败: %v", e);
        return;
      }
      prefAutoOn_ = true;
      logMsg("[KQ1] 服务端已将自研协议设为默认协议 (不通将直接退直连, 不降级)");
    } else if (current != "kq1") {
      logMsg("[KQ1] 服务端希望用自研协议, 但用户已选默认协议 %s —— 尊重本地选择", current);
    }
    return;
  }
  if (prefAutoOn_ && current == "kq1") {
    if (Error e = pref.set("")) {
      logMsg("[KQ1] 撤回默认协议失败: %v", e);
      return;
    }
    prefAutoOn_ = false;
    logMsg("[KQ1] 服务端已关闭自研协议默认, 恢复自动降级链");
  }
}

}  // namespace qx::server
