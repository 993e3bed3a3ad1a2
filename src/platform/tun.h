// A virtual network adapter (TUN): created with its name, IPv4 and IPv6
// addresses and MTU, brought up, and removed when the object goes. It
// carries whole IP packets both ways.
//
// Linux: /dev/net/tun, with TCP segmentation and checksums left to the
// system (packets up to 64 KiB cross the adapter). Windows: the wintun.dll
// driver library, loaded at run time from the program's own folder (no
// driver is bundled).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::platform {

// How the system handed over a packet where the adapter takes work off its
// TCP stack (Linux): a packet may stand for many segments and carry a
// checksum the receiver completes. Written back with the packet (rewritten
// in place, same header lengths), the system takes it the same way.
struct PacketOffload {
  bool checksumPartial = false;  // the TCP/UDP checksum field holds only the pseudo-header sum
  uint8_t raw[10] = {};          // the system's own description, handed back as it came
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual const std::string& name() const = 0;
  // One packet into buf. Waits up to limit: 0 bytes when none came; an
  // error once interrupt() was called or the adapter is gone. A packet
  // longer than cap is cut to cap. off, when given, receives its offload.
  virtual Result<size_t> readPacket(uint8_t* buf, size_t cap, std::chrono::milliseconds limit,
                                    PacketOffload* off = nullptr) = 0;
  // One packet out of the adapter towards the system; safe from any thread.
  // off: the offload the packet was read with (none for packets built whole).
  virtual Error writePacket(const uint8_t* data, size_t len, const PacketOffload* off = nullptr) = 0;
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
