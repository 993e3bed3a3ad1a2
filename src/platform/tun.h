// A virtual network adapter (TUN): created with its name, IPv4 addresses and
// MTU, brought up, and removed when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::platform {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual const std::string& name() const = 0;
};

// addresses are "a.b.c.d/len"; IPv6 ones are refused for now.
Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, const std::vector<std::string>& addresses, int mtu);

}  // namespace qx::platform
