#include "server/controlplane/device_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/format.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (!code) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The extension as the rest of the system reads it: from the last dot after
// the last slash or backslash.
std::string extensionOf(const std::string& name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // "a.d/name" has its last dot before the separator and yields "". A name like ".key" yields
  // ".key", where std::filesystem would report no extension.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return name.substr(dot);
}

Result<wgKey> makeKey(const RandomSource& random) {
  purgeLegacyKeyFile();
  uint8_t scalar[32];
  if (Error e = random(scalar, sizeof scalar)) return errorf("读取随机数失败: %w", e);
  clampScalar(scalar);
  auto pub = x25519PublicKey(scalar);
  wgKey k;
  if (pub.ok()) k = wgKey{base64Std(scalar, sizeof scalar), pub.value};
  OPENSSL_cleanse(scalar, sizeof scalar);
  if (!pub.ok()) return pub.err;
  return k;
}

}  // namespace

Error systemRandom(uint8_t* out, size_t len) {
  if (RAND_priv_bytes(out, static_cast<int>(len)) != 1) return Error::make(opensslError());
  return {};
}

// Clears the low three bits, making the scalar a multiple of 8, then clears the top bit and sets
// the one below it. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
void clampScalar(uint8_t scalar[32]) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

Result<std::string> x25519PublicKey(const uint8_t scalar[32]) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar,
                                                                                       32),
                                                          EVP_PKEY_free);
  if (!key) return errorf("X25519: %s", opensslError());
  uint8_t pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != sizeof pub)
    return errorf("X25519: %s", opensslError());
  return base64Std(pub, sizeof pub);
}

std::string base64Std(const uint8_t* data, size_t len) {
  // The extra byte is for the terminator that EVP_EncodeBlock writes. 32 bytes need 4 * 11 + 1 =
  // 45, and the resize cuts the text to 44.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Result<wgKey> DeviceKeyStore::loadOrCreateKey() {
  std::lock_guard<std::mutex> l(mu_);
  if (!pair_) pair_ = makeKey(random_);
  return *pair_;
}

std::string legacyKeyFile() {
  std::string dir = envOr("APPDATA");
  if (dir.empty()) dir = envOr("USERPROFILE");
  if (dir.empty()) dir = envOr("HOME");
  return platform::joinPath(platform::joinPath(dir, "Quarix"), "wg-key.json");
}

void purgeLegacyKeyFile() {
  namespace fs = std::filesystem;
  std::string path = legacyKeyFile();
  std::error_code ec;
  // An error while checking also counts as absent and returns silently.
  if (!fs::exists(platform::fsPath(path), ec)) return;
  if (!fs::remove(platform::fsPath(path), ec) || ec) {
    logMsg("[KEY] 删除历史明文私钥失败: %s", path);
    return;
  }
  logMsg("[KEY] 已删除历史遗留明文私钥: %s", path);
  std::vector<std::string> suspects;
  // Neighbours are examined only in the run that really deleted the old file.
  fs::directory_iterator it(platform::fsPath(platform::dirName(path)), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = platform::pathText(entry.path().filename());
    std::string ext = extensionOf(name);
    if (ext == ".key" || ext == ".pem") suspects.push_back(name);
  }
  // Directory order is unspecified, so sorting keeps the log line stable.
  std::sort(suspects.begin(), suspects.end());
  if (!suspects.empty()) logMsg("[KEY] 同目录仍有疑似密钥文件, 请人工确认: %v", suspects);
}

}  // namespace qx::server
