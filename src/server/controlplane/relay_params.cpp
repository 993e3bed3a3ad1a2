/*
 * Stores the delivered relay parameters and carries the server's default-channel wish over to the
 * user's preference. syncKQ1DefaultPref compares the wish with the current preference and
 * remembers whether it set the value itself, which decides if it may clear it later. Parameters,
 * callbacks and that flag each have their own lock.
 */
#include "server/controlplane/relay_params.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "server/shell/log.h"

namespace qx::server {
namespace {

std::shared_mutex kq1StateMu;
std::shared_ptr<const kq1Cfg> kq1State;

std::mutex prefAccessMu;
ChannelPrefAccess prefAccess;

// kq1PrefAuto: true while the "kq1" preference was set on the server's request.
std::mutex kq1PrefAutoMu;
bool kq1PrefAutoOn = false;

// Copies the callbacks out, so prefAccessMu is not held while they run.
ChannelPrefAccess currentPrefAccess() {
  std::lock_guard<std::mutex> l(prefAccessMu);
  return prefAccess;
}

}  // namespace

void setKQ1Params(const std::string& relay, const std::string& psk, bool makeDefault) {
  auto next = std::make_shared<const kq1Cfg>(kq1Cfg{relay, psk, makeDefault});
  std::unique_lock l(kq1StateMu);
  kq1State = std::move(next);
}

void clearKQ1Params() {
  std::unique_lock l(kq1StateMu);
  kq1State.reset();
}

std::optional<kq1Cfg> kq1Delivered() {
  std::shared_lock l(kq1StateMu);
  if (!kq1State) return std::nullopt;
  return *kq1State;
}

void setChannelPrefAccess(ChannelPrefAccess access) {
  std::lock_guard<std::mutex> l(prefAccessMu);
  prefAccess = std::move(access);
}

void syncKQ1DefaultPref() {
  ChannelPrefAccess pref = currentPrefAccess();
  if (!pref.get || !pref.set) return;
  auto delivered = kq1Delivered();
  bool want = delivered && delivered->Default;

  // Held across get and set so that two syncs cannot interleave between check and change. The
  // mutex is not recursive, so neither callback may call back into this function.
  std::lock_guard<std::mutex> l(kq1PrefAutoMu);
  std::string current = pref.get();
  if (want) {
    if (current.empty()) {
      if (Error e = pref.set("kq1")) {
        logMsg("[KQ1] 服务端要求将它设为默认协议, 但设置失败: %v", e);
        return;
      }
      // Raised only after the setter succeeded. On failure the preference was not recorded as
      // ours, and the next sync can try again.
      kq1PrefAutoOn = true;
      logMsg("[KQ1] 服务端已将自研协议设为默认协议 (不通将直接退直连, 不降级)");
    } else if (current != "kq1") {
      logMsg("[KQ1] 服务端希望用自研协议, 但用户已选默认协议 %s —— 尊重本地选择", current);
    }
    return;
  }
  if (kq1PrefAutoOn && current == "kq1") {
    if (Error e = pref.set("")) {
      logMsg("[KQ1] 撤回默认协议失败: %v", e);
      // The flag stays set, so a later sync repeats the withdrawal.
      return;
    }
    kq1PrefAutoOn = false;
    logMsg("[KQ1] 服务端已关闭自研协议默认, 恢复自动降级链");
  }
}

// The two locks are taken one after the other, never nested. Installed callbacks stay in place.
void resetRelayParamsForTest() {
  clearKQ1Params();
  std::lock_guard<std::mutex> l(kq1PrefAutoMu);
  kq1PrefAutoOn = false;
}

}  // namespace qx::server
