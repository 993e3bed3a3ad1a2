// The run mode of a start: what the capture adapter must look like after it.
#pragma once

#include <optional>
#include <string>

namespace qx::server {

enum class RunMode {
  CoreOnly,  // the core-only route: no session, no adapter expected
  Split,     // the games' traffic only
  Full,      // the whole machine through the capture adapter
};

// "split" or "full" in any letter case; anything else is no run mode.
std::optional<RunMode> parseRunMode(const std::string& text);

}  // namespace qx::server
