/*
 * Turns a host into the text of one address. A literal is tried first and needs no name lookup;
 * otherwise the resolver's list is searched in order. canonical both formats an address and
 * reports whether it is IPv4, and that flag decides which one is returned.
 */
#include "server/kernel/resolve_host.h"

#include <vector>

#include "platform/net.h"

namespace qx::server {

namespace {

bool isV4Mapped(const std::vector<uint8_t>& b) {
  if (b.size() != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// IPv4 and IPv4-mapped addresses as dotted text; other IPv6 as the system prints it.
std::string canonical(const net::Addr& a, bool* isV4) {
  auto b = a.ipBytes();
  if (b.size() == 4 || isV4Mapped(b)) {
    *isV4 = true;
    // The IPv4 part is the last four bytes in both forms: offset 0 of 4 bytes, offset 12 of 16.
    size_t o = b.size() - 4;
    return std::to_string(b[o]) + "." + std::to_string(b[o + 1]) + "." + std::to_string(b[o + 2]) + "." +
           std::to_string(b[o + 3]);
  }
  *isV4 = false;
  return a.ip();
}

}  // namespace

Result<std::string> resolveHost(const std::string& host) {
  bool v4 = false;
  if (auto lit = net::Addr::fromIP(host, 0); lit.ok()) return canonical(lit.value, &v4);
  auto found = net::Addr::resolve(host, 0);
  if (!found.ok()) return found.err;
  std::string firstAny;
  for (const auto& a : found.value) {
    std::string text = canonical(a, &v4);
    if (v4) return text;
    // Kept as the fallback while the search for an IPv4 address goes on.
    if (firstAny.empty()) firstAny = text;
  }
  if (firstAny.empty()) return Error::make("没有解析到地址");
  return firstAny;
}

}  // namespace qx::server
