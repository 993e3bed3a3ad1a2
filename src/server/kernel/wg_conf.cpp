#include "server/kernel/wg_conf.h"

#include "common/format.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "server/kernel/wg_tools.h"
#include "server/shell/log.h"

namespace qx::server {

namespace {
constexpr int defaultKeepalive = 25;

std::string firstBytes(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }
}  // namespace

std::string renderWgConf(const std::string& priv, const wgConfig& wg, const std::string& srvPub) {
  const std::string& host = wg.Endpoint.Host;
  std::string endpointHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  int keepalive = wg.Keepalive > 0 ? wg.Keepalive : defaultKeepalive;
  return "[Interface]\n"
         "PrivateKey = " +
         priv +
         "\n"
         "Address = " +
         wg.WGIP +
         "/32\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         srvPub +
         "\n"
         "Endpoint = " +
         endpointHost + ":" + std::to_string(wg.Endpoint.Port) +
         "\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "PersistentKeepalive = " +
         std::to_string(keepalive) + "\n";
}

Result<std::string> peerServerPubkey(const wgConfig& wg) {
  // renderWgConf writes the key it is handed unchecked, so an empty one has to be caught here.
  if (wg.PeerPublicKey.empty()) return Error::make("Worker 未下发服务端公钥");
  return wg.PeerPublicKey;
}

std::string kernelConfDir(const std::string& rootDir) {
  std::string dir = platform::machineTunnelConfDir();
  return dir.empty() ? settings::wgConfDir(rootDir) : dir;
}

ToolOutput restrictACL(const cmdFunc& run, const std::string& path) {
  // Full control for the local system account and the administrators group only.
  return run(kernelCmdTimeout, platform::aclToolPath(),
             {path, "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F"});
}

Result<std::string> ensureKernelConfDir(const cmdFunc& run, const std::string& rootDir) {
  std::string dir = kernelConfDir(rootDir);
  if (Error err = platform::createPrivateDir(dir)) return err;
  ToolOutput acl = restrictACL(run, dir);
  if (acl.err) logMsg("[WG] 收紧配置目录 ACL 失败 (%s): %v", dir, firstBytes(acl.output, 120));
  return dir;
}

void lockConfACL(const cmdFunc& run, const std::string& path) {
  ToolOutput acl = restrictACL(run, path);
  if (acl.err) logMsg("[WG] 收紧配置 ACL 失败 (%s): %v", path, firstBytes(acl.output, 120));
}

}  // namespace qx::server
