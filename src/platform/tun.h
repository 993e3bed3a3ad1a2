// A virtual network adapter (TUN): created with its name, IPv4 and IPv6
// addresses and MTU, brought up, and removed when the object goes. It
// carries whole IP packets both ways.
//
// Linux: /dev/net/tun. Windows: the wintun.dll driver library, loaded at run
// time from the program's own folder (no driver is bundled).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::platform {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual const std::string& name() const = 0;
  // One packet into buf. Waits up to limit: 0 bytes when none came; an
  // error once interrupt() was called or the adapter is gone. A packet
  // longer than cap is cut to cap.
  virtual Result<size_t> readPacket(uint8_t* buf, size_t cap, std::chrono::milliseconds limit) = 0;
  // One packet out of the adapter towards the system; safe from any thread.
  virtual Error writePacket(const uint8_t* data, size_t len) = 0;
  // Ends reading for good (wakes a waiting readPacket).
  virtual void interrupt() = 0;
};

// addresses are prefixes, "172.19.0.1/30" or "fdfe:dcba:9876::1/126".
Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, const std::vector<std::string>& addresses, int mtu);

// Whether an adapter exists and is up, asked of the system itself. Where
// the system's tools answer that instead (netsh on Windows), nullopt.
struct AdapterState {
  bool exists = false;
  bool up = false;
};
std::optional<AdapterState> nativeAdapterState(const std::string& name);

}  // namespace qx::platform
