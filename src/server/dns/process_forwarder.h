// The one forwarder of the process: started at start-up, stopped on quit.
#pragma once

#include <string>

#include "common/error.h"

namespace qx::server {

// Starts the forwarder with the configured upstreams unless one runs.
Error startDNSForwarder();
// Takes the running forwarder out and stops it.
void stopDNSForwarder();
// "127.0.0.1:port" of the running forwarder, or empty.
std::string dnsForwarderAddr();

}  // namespace qx::server
