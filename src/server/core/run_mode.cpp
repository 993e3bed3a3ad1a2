/*
 * Turns the text of a run mode into its enum value; no text gives CoreOnly.
 */
#include "server/core/run_mode.h"

#include "server/config/text_rules.h"

namespace qx::server {

std::optional<RunMode> parseRunMode(const std::string& text) {
  std::string m = toLowerText(text);
  if (m == "split") return RunMode::Split;
  if (m == "full") return RunMode::Full;
  return std::nullopt;
}

}  // namespace qx::server
