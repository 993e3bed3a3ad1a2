// Windows: the IP helper's owner tables map a local address to a process id;
// the process's image name gives its executable.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "platform/socket_owner.h"

namespace qx::platform {

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Calls a table getter until the buffer is large enough.
template <typename Get>
std::vector<unsigned char> fetchTable(Get get) {
  // When the buffer is too small, the getter writes the size it needs into size, and the next turn
  // allocates that much. The table can grow between two calls, hence several tries; an empty
  // vector means failure.
  DWORD size = 64 * 1024;
  std::vector<unsigned char> buf;
  for (int i = 0; i < 5; ++i) {
    buf.resize(size);
    DWORD rc = get(buf.data(), &size);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return {};
}

// The port sits in the low 16 bits in network order. Port 443 is 0x01BB, reads here as 0xBB01, and
// ntohs turns it back.
uint16_t portOf(DWORD p) { return ntohs(static_cast<u_short>(p & 0xFFFF)); }

bool anyOrEqual(const unsigned char* ip, const std::vector<uint8_t>& want, size_t n, bool anyMatches) {
  bool zero = true;
  for (size_t i = 0; i < n; ++i) zero = zero && ip[i] == 0;
  return (anyMatches && zero) || std::memcmp(ip, want.data(), n) == 0;
}

DWORD findPid(const std::string& network, const net::Addr& local, const net::Addr& remote) {
  const auto want = local.ipBytes();
  const auto wantRemote = remote.valid() ? remote.ipBytes() : std::vector<uint8_t>{};
  const bool v6 = local.isV6();
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  if (network == "tcp") {
    auto buf = fetchTable([&](void* p, DWORD* size) {
      return GetExtendedTcpTable(p, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    if (buf.empty()) return 0;
    if (!v6) {
      auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (portOf(r.dwLocalPort) != local.port()) continue;
        if (!anyOrEqual(reinterpret_cast<const unsigned char*>(&r.dwLocalAddr), want, 4, false)) continue;
        if (remote.valid() && (portOf(r.dwRemotePort) != remote.port() ||
                               !anyOrEqual(reinterpret_cast<const unsigned char*>(&r.dwRemoteAddr), wantRemote, 4, false)))
          continue;
        return r.dwOwningPid;
      }
    } else {
      auto* t = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (portOf(r.dwLocalPort) != local.port() || !anyOrEqual(r.ucLocalAddr, want, 16, false)) continue;
        if (remote.valid() &&
            (portOf(r.dwRemotePort) != remote.port() || !anyOrEqual(r.ucRemoteAddr, wantRemote, 16, false)))
          continue;
        return r.dwOwningPid;
      }
    }
    return 0;
  }
  auto buf = fetchTable([&](void* p, DWORD* size) {
    return GetExtendedUdpTable(p, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
  });
  if (buf.empty()) return 0;
  if (!v6) {
    auto* t = reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (portOf(r.dwLocalPort) == local.port() &&
          anyOrEqual(reinterpret_cast<const unsigned char*>(&r.dwLocalAddr), want, 4, true))
        return r.dwOwningPid;
    }
  } else {
    auto* t = reinterpret_cast<MIB_UDP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (portOf(r.dwLocalPort) == local.port() && anyOrEqual(r.ucLocalAddr, want, 16, true)) return r.dwOwningPid;
    }
  }
  return 0;
}

}  // namespace

Result<SocketOwner> socketOwner(const std::string& network, const net::Addr& local, const net::Addr& remote) {
  // findPid treats whatever is not "tcp" as UDP, so other names have to be stopped here.
  if (network != "tcp" && network != "udp") return Error::make(fmt("socket owner: unknown network %q", network));
  if (!local.valid()) return Error::make("socket owner: no address");
  DWORD pid = findPid(network, local, remote);
  if (!pid) return Error::make(fmt("socket owner: no %s socket at %s", network, local.toString()));
  // The limited right is enough to query the image name, and Windows grants it for more processes
  // than the full query right.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return Error::make(fmt("socket owner: cannot open process %d", static_cast<int>(pid)));
  wchar_t path[32768];
  // The length is counted in characters, not bytes.
  DWORD len = static_cast<DWORD>(sizeof path / sizeof path[0]);
  BOOL ok = QueryFullProcessImageNameW(h, 0, path, &len);
  // Closed before the result is tested, so the failure path does not leak the handle.
  CloseHandle(h);
  if (!ok) return Error::make(fmt("socket owner: process %d has no readable image name", static_cast<int>(pid)));
  SocketOwner o;
  o.pid = static_cast<int>(pid);
  o.path = narrow(path);
  // "C:\Apps\foo.exe" gives the name "foo.exe"; a path without a separator is used whole.
  auto slash = o.path.find_last_of("\\/");
  o.name = slash == std::string::npos ? o.path : o.path.substr(slash + 1);
  return o;
}

}  // namespace qx::platform
