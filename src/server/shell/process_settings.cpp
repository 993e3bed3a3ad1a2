/*
 * Reads the start-up settings from the environment and holds the one process-wide copy. Reading
 * does not publish: the caller fills in rootDir, then stores the result. No lock guards the copy,
 * and processSettings returns a reference to it.
 */
#include "server/shell/process_settings.h"

#include <algorithm>
#include <cctype>

#include "common/settings.h"

namespace qx::server {
namespace {
ProcessSettings current;

std::string trimSpace(const std::string& s) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), isSpace);
  auto e = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
  // For an all-blank string b is the end and e the beginning, so the result is empty.
  return b < e ? std::string(b, e) : std::string();
}

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

ProcessSettings readEnvironmentSettings() {
  ProcessSettings s;
  s.localCfgPath = trimSpace(envOr("VUDODUROZ_LOCAL_CFG"));
  std::string sim = envOr("VUDODUROZ_SIMULATE");
  // Not trimmed: "TRUE" enables it, " true" does not.
  s.simulateMode = sim == "1" || equalFold(sim, "true");
  s.tokenFromEnv = envOr("RK_TOKEN");
  return s;
}

const ProcessSettings& processSettings() { return current; }
void setProcessSettings(const ProcessSettings& s) { current = s; }

}  // namespace qx::server
