#include "common/format.h"
#include "platform/tun.h"

namespace qx::platform {

Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, const std::vector<std::string>&, int) {
  return Error::make(fmt("tun %s: virtual adapters are not supported on this system yet", name));
}

std::optional<AdapterState> nativeAdapterState(const std::string&) { return std::nullopt; }

}  // namespace qx::platform
