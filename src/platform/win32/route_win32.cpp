#include "common/format.h"
#include "platform/route.h"

namespace qx::platform {

Result<std::string> defaultRouteInterface() { return std::string(); }

Result<std::unique_ptr<TrafficCapture>> captureTraffic(const CaptureOptions& opts) {
  return Error::make(fmt("auto_route %s: not supported on this system yet", opts.adapter));
}

}  // namespace qx::platform
