// Routing for full mode: which interface holds the default route, and the
// capture of the machine's traffic into a virtual adapter.
//
// Linux: policy routing of our own (a table holding a default route through
// the adapter and rules that send everything there, except what keeps its
// route: local addresses, routes more specific than the default (the LAN,
// the adapter's own prefix) and the excluded prefixes). Windows: the routes
// 0.0.0.0/1 and 128.0.0.0/1 (and ::/1, 8000::/1) through the adapter, and
// host routes of the excluded prefixes through the default gateway.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::platform {

// The interface of the default route (IPv4, else IPv6) of the system's main
// table, as it is now; empty when there is none.
Result<std::string> defaultRouteInterface();

struct CaptureOptions {
  std::string adapter;               // the virtual adapter's name
  bool ipv4 = true, ipv6 = false;    // the families to capture (those the adapter has addresses of)
  std::vector<std::string> exclude;  // prefixes ("203.0.113.7/32") that keep their normal route
};

// While it exists, traffic goes through the adapter; destroying it puts the
// routing back as it was.
class TrafficCapture {
 public:
  virtual ~TrafficCapture() = default;
};

// Removes what an earlier run that did not end in order left behind, then
// installs the capture.
Result<std::unique_ptr<TrafficCapture>> captureTraffic(const CaptureOptions& opts);

}  // namespace qx::platform
