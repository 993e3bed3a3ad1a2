// The WARP account file and the endpoint object built from it.
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "server/config/channels.h"
#include "server/controlplane/reply_decoding.h"
#include "server/controlplane/warp.h"

namespace qx::server {
namespace {

constexpr char accountFileName[] = "vantrel-account.json";

Result<std::string> readWholeFile(const std::string& path) {
  // Cleared first, so a value left by an earlier call is not reported as the reason this open
  // failed.
  errno = 0;
  std::ifstream f(platform::fsPath(path), std::ios::binary);
  if (!f) return errorf("open %s: %s", path, errno ? platform::errnoText(errno) : std::string("cannot open"));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return errorf("read %s: input/output error", path);
  return ss.str();
}

}  // namespace

std::string warpCloudBase() {
  std::string base = envOr("VTR_CLOUD_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string warpAccountPath() {
  std::string set = envOr("VTR_ACCOUNT_FILE");
  // A configured path is returned without looking for the file; a wrong one shows up as the open
  // error in loadWarpAccount.
  if (!set.empty()) return set;
  auto exe = platform::executablePath();
  if (exe.ok()) {
    std::string beside = platform::joinPath(platform::dirName(exe.value), accountFileName);
    std::error_code ec;
    // With the error_code overload a failing lookup does not throw and counts as no file there.
    if (std::filesystem::exists(platform::fsPath(beside), ec)) return beside;
  }
  return accountFileName;
}

Result<Json> loadWarpAccount() {
  std::string path = warpAccountPath();
  auto text = readWholeFile(path);
  if (!text.ok()) return errorf("读 WARP 账号 %s: %w", path, text.err);
  auto rec = parseReply(text.value);
  std::string priv, peer, v4, v6;
  // The chain keeps the first failure: once e is set the later reads are skipped, so no field is
  // read after a failed parse.
  Error e = rec.err;
  if (!e) e = readField(rec.value, "private_key", priv);
  if (!e) e = readField(rec.value, "peer_public_key", peer);
  if (!e) e = readField(rec.value, "ipv4", v4);
  if (!e) e = readField(rec.value, "ipv6", v6);
  if (e) return errorf("解析 %s: %w", path, e);
  // Both keys are required, while one of the two tunnel addresses is enough.
  if (priv.empty() || peer.empty()) return errorf("%s 账号不完整, 先跑一次 `vantrel register`", path);
  if (v4.empty() && v6.empty()) return errorf("%s 没有隧道地址", path);
  Json address = Json::array();
  // The stored addresses get a single-host prefix length; a record with only ipv4 gives an array
  // of one /32 entry.
  if (!v4.empty()) address.push_back(v4 + "/32");
  if (!v6.empty()) address.push_back(v6 + "/128");
  return Json{{"private_key", priv}, {"peer_public_key", peer}, {"address", std::move(address)}};
}

Result<Json> buildWarpEndpoint(const std::string& hostPort) {
  auto account = loadWarpAccount();
  if (!account.ok()) return account.err;
  // Splitting at the last colon keeps IPv6 hosts whole: [::1]:500 splits after the bracket. A
  // colon at the very start or end leaves host or port empty and is refused.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size())
    return errorf("端点格式不对: %q", hostPort);
  std::string portText = hostPort.substr(colon + 1);
  int port = 0;
  // from_chars stops at the first character that is no digit, so the end check refuses 80x; the
  // range check refuses 0 and 70000.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
    return errorf("端点端口不对: %q", hostPort);
  // Brackets belong to the host:port notation only, so [::1] goes into the peer as ::1.
  std::string host = hostPort.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();

  const Json& acc = account.value;
  Json peer{{"address", host},
            {"port", port},
            {"public_key", acc["peer_public_key"]},
            {"allowed_ips", Json::array({"0.0.0.0/0", "::/0"})},
            {"persistent_keepalive_interval", 25}};
  // The tag is what injectWarpEndpoint compares to find and replace an older entry. Top-level key
  // and addresses are this side's; the peer object describes the remote edge.
  return Json{{"type", "wireguard"},
              {"tag", tagWarp},
              {"mtu", 1280},
              {"address", acc["address"]},
              {"private_key", acc["private_key"]},
              {"peers", Json::array({std::move(peer)})}};
}

}  // namespace qx::server
