// The tunnel server's address for its host route.
#pragma once

#include <string>

#include "common/error.h"

namespace qx::server {

// An IP literal in its canonical text; a name through the resolver: its
// first IPv4 address (an IPv4-mapped one printed dotted), else its first
// address of any kind.
Result<std::string> resolveHost(const std::string& host);

}  // namespace qx::server
