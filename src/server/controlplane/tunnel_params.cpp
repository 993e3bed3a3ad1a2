#include "server/controlplane/tunnel_params.h"

#include "common/settings.h"

#include <filesystem>
#include <mutex>

#include "platform/platform.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/worker_client.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

std::string first120(const std::string& s) { return s.size() > 120 ? s.substr(0, 120) : s; }

}  // namespace

bool wgCacheValidLocked(const TunnelState& ts) {
  return ts.cacheWG.has_value() && ts.clock().now() - ts.cacheWGAt < wgCacheTTL;
}

std::optional<wgConfig> wgTunnelParams(const WorkerClient& worker, DeviceKeyStore& keys, TunnelState& ts,
                                       const std::string& local) {
  std::lock_guard<std::mutex> l(ts.mu);
  if (ts.token.empty()) return std::nullopt;

  if (!local.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(platform::fsPath(local), ec)) {
      ts.setWGLocked(false, "离线配置文件不存在: " + local);
      return std::nullopt;
    }
    logMsg("[WG] 离线模式: 使用本地配置 %s (不请求 Worker)", local);
    ts.setWGLocked(true, "");
    wgConfig offline;
    offline.Local = true;
    return offline;
  }

  if (wgCacheValidLocked(ts)) {
    ts.setWGLocked(true, "");
    return ts.cacheWG;
  }
  auto key = keys.loadOrCreateKey();
  if (!key.ok()) {
    ts.setWGLocked(false, first120(key.err.message()));
    return std::nullopt;
  }
  auto wg = worker.registerPeer(ts.token, key.value.pub);
  if (!wg.ok()) {
    ts.setWGLocked(false, first120(wg.err.message()));
    return std::nullopt;
  }
  if (!wg.value.Enabled) {
    ts.setWGLocked(false, "服务端已停用该设备的隧道 (enabled=false)");
    return std::nullopt;
  }
  ts.setWGLocked(true, "");
  ts.cacheWG = wg.value;
  ts.cacheWGAt = ts.clock().now();
  return wg.value;
}

bool wgEndpointUsable(bool kernelTunnelInUse) {
  if (kernelTunnelInUse) return true;
  return !wgProbeDisabledForPlatform && !settings::wgUserspaceOff();
}

}  // namespace qx::server
