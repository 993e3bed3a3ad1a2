// Pointing the document at the one exit chosen for this start.
#pragma once

#include <string_view>

#include "common/json.h"

namespace qx::server {

// Redirects every managed reference (rules, the route's "final") to primary,
// or to "direct" when primary is unknown or missing from the document;
// clears DNS detours through managed exits and pins the DNS default to
// "dns-tunnel". Every decision is logged.
void remapOutbounds(Json& doc, std::string_view primary);

}  // namespace qx::server
