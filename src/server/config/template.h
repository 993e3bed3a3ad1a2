// The template document "qx-core-tun.json" in the run directory: the start
// of every configuration document.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace qx::server {

inline constexpr const char* templateFileName = "qx-core-tun.json";

// Reads and parses the template from rootDir (the run directory), then points
// it at the local DNS forwarder running at dnsForwarderAddr (empty: none
// runs). Errors: "模板缺失: %s (%w)" when the file cannot be read, "模板解析失败:
// %s (%w)" when it is not one JSON object.
Result<Json> loadTemplate(const std::string& rootDir, const std::string& dnsForwarderAddr);

// The whole file; the error reads "open PATH: reason" or "read PATH: reason".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace qx::server
