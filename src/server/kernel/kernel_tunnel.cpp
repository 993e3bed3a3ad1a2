#include "server/kernel/kernel_tunnel.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/format.h"
#include "platform/platform.h"
#include "server/config/channels.h"
#include "server/config/document.h"
#include "server/controlplane/tunnel_params.h"
#include "server/kernel/host_routes.h"
#include "server/kernel/resolve_host.h"
#include "server/kernel/wg_conf.h"
#include "server/kernel/wg_tools.h"
#include "server/shell/log.h"

namespace qx::server {

namespace {

std::string firstBytes(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// The file holds the private key: every return that leaves the tunnel down
// removes it.
class ConfFileGuard {
 public:
  explicit ConfFileGuard(std::string path) : path_(std::move(path)) {}
  ~ConfFileGuard() {
    if (armed_) {
      std::error_code ec;
      std::filesystem::remove(platform::fsPath(path_), ec);
    }
  }
  // Called once the install has succeeded; from then on the destructor leaves the file in place.
  void keep() { armed_ = false; }
  ConfFileGuard(const ConfFileGuard&) = delete;
  ConfFileGuard& operator=(const ConfFileGuard&) = delete;

 private:
  std::string path_;
  bool armed_ = true;
};

std::string serviceMissingText() {
  return "内核态隧道服务 WireGuardTunnel 未注册。请用管理员权限执行一次安装包, 或在管理员命令行里手动注册:\r\n"
         "  sc create WireGuardTunnel binPath= \"<安装目录>\\wireguard.exe\" /tunnelservice "
         "DisplayName= \"WireGuard Tunnel Service\" Start= demand obj= \"NT AUTHORITY\\LocalService\"";
}

}  // namespace

bool useKernelTunnel() { return kernelModeFromEnv(); }

KernelTunnel::KernelTunnel(cmdFunc run, const ProcessSettings& settings, AdapterLister adapters)
    : run_(std::move(run)), settings_(settings), adapters_(std::move(adapters)) {}

std::pair<bool, std::string> KernelTunnel::installKernelTunnel(const wgConfig& wg, const std::string& priv) {
  std::lock_guard<std::mutex> l(mu_);
  if (state_.up) return {true, ""};

  std::string exe = findWgExe();
  if (exe.empty())
    return {false, "找不到 wireguard.exe (应在 EXE 同目录或 PATH 中)。内核态隧道需要 WireGuard for Windows 的二进制"};
  if (!wgServiceInstalled(run_)) return {false, serviceMissingText()};

  auto vpsIP = resolveHost(wg.Endpoint.Host);
  if (!vpsIP.ok()) return {false, fmt("解析 VPS 地址 %s 失败: %v", wg.Endpoint.Host, vpsIP.err)};
  auto srvPub = peerServerPubkey(wg);
  if (!srvPub.ok()) return {false, srvPub.err.message()};

  auto dir = ensureKernelConfDir(run_, settings_.rootDir);
  if (!dir.ok()) return {false, fmt("建配置目录失败: %v", dir.err)};

  std::string path = platform::joinPath(dir.value, kernelConfFileName);
  ConfFileGuard guard(path);
  if (Error err = platform::writePrivateFile(path, renderWgConf(priv, wg, srvPub.value)))
    return {false, fmt("写配置失败: %v", err)};
  lockConfACL(run_, path);

  // A tunnel of the same name left by an earlier run would block the install.
  runWgVerb(run_, kernelCmdTimeout, exe, kernelTunnelName, wgVerbUninstall());
  ToolOutput installed = runWgVerb(run_, kernelCmdTimeout, exe, path, wgVerbInstall());
  if (installed.err) return {false, fmt("安装隧道失败: %v (%s)", installed.err, firstBytes(installed.output, 200))};

  bool hostRoute = false;
  if (Error err = addHostRoute(run_, vpsIP.value)) logMsg("[WG] 加 VPS 主机路由失败 (%s): %v", vpsIP.value, err);
  else hostRoute = true;

  guard.keep();
  state_ = wgState{true, kernelTunnelName, path, hostRoute, vpsIP.value};
  logMsg("[WG] 内核态隧道已安装: %s -> %s:%d (ip %s, 主机路由=%v)", kernelTunnelName, wg.Endpoint.Host,
         wg.Endpoint.Port, vpsIP.value, hostRoute);
  return {true, ""};
}

bool KernelTunnel::uninstallKernelTunnel() {
  std::lock_guard<std::mutex> l(mu_);
  bool acted = false;
  std::string exe = findWgExe();
  if (!exe.empty()) {
    if (!runWgVerb(run_, kernelCmdTimeout, exe, kernelTunnelName, wgVerbUninstall()).err) acted = true;
    else logMsg("[WG] 卸载隧道服务未成功(继续清理其余残留)");
  }
  if (!state_.confPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(platform::fsPath(state_.confPath), ec);
    if (!ec) {
      logMsg("[WG] 已删除含私钥的配置: %s", state_.confPath);
      acted = true;
    } else {
      logMsg("[WG] 删配置失败 (%s): %v", state_.confPath, ec.message());
    }
    state_.confPath.clear();
  }
  if (!state_.vpsIP.empty()) {
    if (Error err = delHostRoute(run_, state_.vpsIP)) logMsg("[WG] 删 VPS 主机路由失败 (%s): %v", state_.vpsIP, err);
    else acted = true;
  }
  bool wasUp = state_.up;
  state_ = wgState{};
  if (acted || wasUp) logMsg("[WG] 内核态隧道已卸载");
  return acted;
}

std::string KernelTunnel::kernelTunnelIface() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_.up ? state_.tunnelIf : std::string();
}

wgState KernelTunnel::kernelTunnelSnapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

void applyKernelOutbound(Json& doc, const std::string& iface) {
  if (iface.empty()) {
    logMsg("[WG] 内核态网卡名为空, 无法加 %s outbound", tagWGKernel);
    return;
  }
  // Anything but an object is left untouched, since there is no place for an outbounds member.
  if (!doc.is_object()) return;
  for (const Json* o : objs(doc, "outbounds"))
    if (strOf(*o, "tag") == tagWGKernel) return;
  // A document without outbounds starts from an empty value, and the new entry is appended to
  // that.
  const Json* current = lookup(doc, "outbounds");
  doc["outbounds"] = appendObjs(current ? *current : Json(),
                                Json{{"type", "direct"}, {"tag", tagWGKernel}, {"bind_interface", iface}});
}

bool ensureTempGone() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return true;
  std::filesystem::directory_iterator it(tmp, ec);
  // An unreadable directory counts as having no leftovers, so the answer is false only when a name
  // was really found.
  if (ec) return true;
  std::vector<std::string> left;
  // Stepping with an error code keeps a failure midway from throwing; the names gathered so far
  // still count.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A match at position 0 means "starts with": "quarx0.conf" counts, "old-quarx" does not.
    if (name.rfind("quarx", 0) == 0) left.push_back(name);
  }
  if (left.empty()) return true;
  // Directory order is unspecified; sorting keeps the log line the same for the same leftovers.
  std::sort(left.begin(), left.end());
  logMsg("[WG] !! 临时目录残留: %v", left);
  return false;
}

SessionKernelTunnel kernelTunnelOf(KernelTunnel& tunnel) {
  return SessionKernelTunnel{useKernelTunnel,
                             [&tunnel](const wgConfig& wg, const std::string& priv) {
                               return tunnel.installKernelTunnel(wg, priv);
                             },
                             [&tunnel] { return tunnel.uninstallKernelTunnel(); },
                             [&tunnel] { return tunnel.kernelTunnelIface(); },
                             applyKernelOutbound,
                             ensureTempGone};
}

KernelTunnelView kernelTunnelViewOf(KernelTunnel& tunnel) {
  return KernelTunnelView{useKernelTunnel,
                          [&tunnel] { return useKernelTunnel() ? tunnel.kernelTunnelIface() : std::string(); }};
}

}  // namespace qx::server
