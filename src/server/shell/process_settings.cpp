#include "server/shell/process_settings.h"

#include <algorithm>
#include <cctype>

#include "common/settings.h"
#include "common/trim.h"

namespace qx::server {
namespace {
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

ProcessSettings readEnvironmentSettings() {
  ProcessSettings s;
  s.localCfgPath = trimBlanks(envOr("VUDODUROZ_LOCAL_CFG"));
  std::string sim = envOr("VUDODUROZ_SIMULATE");
  s.simulateMode = sim == "1" || equalFold(sim, "true");
  s.tokenFromEnv = envOr("RK_TOKEN");
  return s;
}

}  // namespace qx::server
