#include "common/settings.h"

#include "common/trim.h"

#include <cctype>
#include <cstdlib>

namespace qx {

// Only an unset variable gives def; one set to nothing gives an empty string.
std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : def;
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = trimBlanks(std::string_view(s).substr(start, comma - start), lineBlanks);
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

namespace settings {
namespace {
// Unlike envOr, treats a variable set to nothing as unset.
std::string nonEmptyEnv(const char* name, const std::string& def) {
  std::string v = envOr(name);
  return v.empty() ? def : v;
}
// A value holding only commas and blanks also falls back to def.
std::vector<std::string> listEnv(const char* name, std::vector<std::string> def) {
  auto v = splitList(envOr(name));
  return v.empty() ? def : v;
}
}  // namespace

std::string workerURL() { return nonEmptyEnv("QX_WORKER_URL", "https://api.quarix.app"); }

std::vector<std::string> probeURLs() {
  return listEnv("QX_PROBE_URLS", {"http://detectportal.quarix.app/success.txt", "http://check.quarix.app/generate_204"});
}

std::vector<std::string> checkURLs() {
  return listEnv("QX_CHECK_URLS", {"http://cn-check.quarix.app/generate_204", "http://check.quarix.app/generate_204"});
}

std::vector<std::string> dnsUpstreams() {
  return listEnv("QX_DNS_UPSTREAMS", {"1.1.1.1:53", "119.29.29.29:53", "223.5.5.5:53"});
}

std::string clashAPI() { return nonEmptyEnv("QX_CLASH_API", "127.0.0.1:9090"); }
std::string proxyCheckAddr() { return nonEmptyEnv("QX_PROXY_CHECK_ADDR", "127.0.0.1:2080"); }
std::string caFile() { return envOr("QX_CA_FILE"); }
std::vector<std::string> apiOrigins() { return splitList(envOr("QX_API_ORIGINS")); }

std::string wgConfDir(const std::string& rootDir) {
  // With no root the path stays relative; joining would give "/wg" at the top of the file system.
  std::string def = rootDir.empty() ? std::string("wg") : rootDir + "/wg";
  return nonEmptyEnv("QX_WG_CONF_DIR", def);
}

bool wgUserspaceOff() {
  std::string v;
  // Blanks inside the word go too, so "O ff" counts as "off". The unsigned char cast matters
  // because tolower is undefined for negative values.
  for (char c : envOr("QX_WG_USERSPACE"))
    if (c != ' ' && c != '\t') v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "off";
}

}  // namespace settings
}  // namespace qx
