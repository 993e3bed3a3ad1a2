#include "server/core/core_host.h"

#include "server/core/embedded_core.h"
#include "server/core/verify.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"

namespace qx::server {

CoreHost::CoreHost(cmdFunc tools, std::function<void()> newGeneration, const Clock& clock)
    : tools_(std::move(tools)), newGeneration_(std::move(newGeneration)), clock_(clock) {
  core_.logHooks().Warn = [](const std::string& text) { logMsg("[CORE] %s", text); };
  // The engine's own warnings reach the backend log through the host's hook,
  // copied into the instance: an instance whose close was abandoned may
  // outlive this host.
  core_.setBuilder([this](const std::string& document, std::shared_ptr<corepkg::RunContext> ctx) {
    auto warn = core_.logHooks().Warn;
    return buildEmbeddedCore(document, std::move(ctx), [warn](const std::string& text) {
      if (warn) warn(text);
    });
  });
  core_.verifyHooks().Func = [this](const std::string& document) {
    return verifyCoreAfterStart(document, expected_.load(), clock_);
  };
}

std::pair<bool, std::string> CoreHost::coreStart(const std::string& document, RunMode mode) {
  // As before: the mode of the latest caller, read by the verification of
  // whichever start the package runs next.
  expected_ = mode;
  auto r = core_.StartOnce(document);
  up_ = r.ok;
  if (r.ok) {
    logMsg("[SB] 内核已启动 (配置指纹 %s)", core_.FingerprintNow());
    newGeneration_();
    return {true, ""};
  }
  logMsg("[SB] 内核启动失败: %s", r.error);
  return {false, r.error};
}

Json CoreHost::coreStop(const std::string& caller) {
  std::string who = caller.empty() ? "未知调用方(栈里没有本包函数, 请检查是否有接口或回调直接调用)" : caller;
  logMsg("[SB] 内核已停止 <- %s", who);
  cleanupStaleTun(tools_);  // before the core goes: its adapter must not linger enabled
  core_.Stop();
  up_ = false;
  return Json{{"success", true}, {"message", "内核已停止"}};
}

}  // namespace qx::server
