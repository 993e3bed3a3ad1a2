/*
 * Starts and stops the core through corepkg, logs the outcome and mirrors it in one atomic flag.
 * installCoreHooks supplies the builder, the check and the log sink that corepkg calls back, so it
 * belongs before the first coreStart.
 */
#include "server/core/core_host.h"

#include "corepkg/corepkg.h"
#include "server/core/embedded_core.h"
#include "server/core/verify.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "server/shell/services.h"

namespace qx::server {

std::atomic<bool> coreUp{false};

std::pair<bool, std::string> coreStart(const std::string& document) {
  auto r = corepkg::StartOnce(document);
  // A failed start clears the flag too, even if it was true before the call.
  coreUp = r.ok;
  if (r.ok) {
    logMsg("[SB] 内核已启动 (配置指纹 %s)", corepkg::FingerprintNow());
    services().gameConnNewGeneration();
    return {true, ""};
  }
  logMsg("[SB] 内核启动失败: %s", r.error);
  return {false, r.error};
}

Json coreStop(const std::string& caller) {
  std::string who = caller.empty() ? "未知调用方(栈里没有本包函数, 请检查是否有接口或回调直接调用)" : caller;
  logMsg("[SB] 内核已停止 <- %s", who);
  cleanupStaleTun();  // before the core goes: its adapter must not linger enabled
  corepkg::Stop();
  coreUp = false;
  return Json{{"success", true}, {"message", "内核已停止"}};
}

void installCoreHooks() {
  corepkg::setBuilder(buildEmbeddedCore);
  corepkg::verifyHooks().Func = verifyCoreAfterStart;
  corepkg::logHooks().Warn = [](const std::string& text) { logMsg("[CORE] %s", text); };
  // The flag is read at each call, so a caller sees later starts and stops.
  services().coreUp = [] { return coreUp.load(); };
}

}  // namespace qx::server
