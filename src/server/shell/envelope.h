// The reply envelope of the control API: {"success", "message" | "error", ...}.
#pragma once

#include <string>

#include "common/json.h"

namespace qx::server {

inline Json fail(const std::string& message) { return Json{{"success", false}, {"error", message}}; }

inline Json failWith(const std::string& message, const std::string& key, Json value) {
  Json j = fail(message);
  j[key] = std::move(value);
  return j;
}

// {"success": true, "message": message} plus every key of each extra object,
// in order; a later key overwrites an earlier one.
template <class... Extra>
Json ok(const std::string& message, const Extra&... extras) {
  Json j{{"success", true}, {"message", message}};
  auto merge = [&j](const Json& e) {
    if (!e.is_object()) return;
    for (auto it = e.begin(); it != e.end(); ++it) j[it.key()] = it.value();
  };
  (merge(extras), ...);
  (void)merge;  // unused when there are no extras
  return j;
}

}  // namespace qx::server
