// The base transforms of the configuration document, its copy and its
// serialised form.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace qx::server {

inline constexpr const char* coreLogFileName = "qx-core.log";

// Removes the retired exits ("ss-out", "hy2-out") from "outbounds" and
// returns how many went. With none found the document is not touched.
int stripLegacyOutbounds(Json& cfg);

// Split mode: no virtual adapter; the local mixed inbound is the game
// entrance and everything entering it is tunnelled ("final" -> "wg-ep").
void applySplitTransform(Json& cfg);

// An independent copy made through the serialised form; an empty object if
// the document cannot be serialised.
Json deepCopy(const Json& cfg);

// The core's log: written to rootDir (the run directory), rotated like the backend's
// log, level from QX_LOG_LEVEL when set.
void applyLogSettings(Json& cfg, const std::string& rootDir);

// Compact JSON, keys sorted. Error: "配置序列化失败: %w".
Result<std::string> marshalCfg(const Json& cfg);

}  // namespace qx::server
