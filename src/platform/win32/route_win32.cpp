// Windows: full mode's routes through the IP helper API. The adapter gets
// 0.0.0.0/1 and 128.0.0.0/1 (::/1 and 8000::/1), which win over the default
// route without touching it; excluded prefixes get routes of their own
// through the default route's gateway. Routes made here carry kMetric, so a
// run that did not end in order leaves routes the next one can recognise.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "common/format.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/route.h"

namespace qx::platform {

namespace {

// removeStale finds leftovers by this number alone, so after a change of value, routes left by a
// run with the former one are no longer matched.
constexpr ULONG kMetric = 271;  // marks our routes

std::string narrow(const wchar_t* w) {
  // The length of -1 makes the count include the terminator: 1 means an empty name and 0 a
  // failure, and both give an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// IP helper calls return their error code instead of setting GetLastError, so the caller passes it
// in.
Error rcError(const std::string& what, DWORD rc) {
  return Error::withCode(fmt("%s: %s", what, errnoText(static_cast<int>(rc))), static_cast<int>(rc));
}

// The default route of a family with the lowest metric, if any.
bool defaultRoute(ADDRESS_FAMILY family, MIB_IPFORWARD_ROW2* out) {
  // The caller's row is written only when a route is found, so it must not be read after a false
  // return.
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(family, &table) != NO_ERROR) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0) continue;
    // The test of found comes first because out holds nothing to compare with until the first
    // match. On equal metrics the earlier row stays.
    if (!found || r.Metric < out->Metric) {
      *out = r;
      found = true;
    }
  }
  FreeMibTable(table);
  return found;
}

bool parsePrefix(const std::string& text, IP_ADDRESS_PREFIX* out) {
  auto slash = text.find('/');
  auto a = net::Addr::fromIP(text.substr(0, slash), 0);
  if (!a.ok()) return false;
  std::memset(out, 0, sizeof *out);
  // This copies a whole socket address, family included; captureTraffic later reads si_family from
  // it to set the next hop.
  std::memcpy(&out->Prefix, a.value.raw(), a.value.rawLen());
  int max = a.value.isV6() ? 128 : 32;
  int bits = max;
  if (slash != std::string::npos) {
    std::string b = text.substr(slash + 1);
    // Allowing one to three digits and nothing else keeps std::stoi from throwing, and rejects
    // signs and spaces.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = std::stoi(b);
    if (bits > max) return false;
  }
  out->PrefixLength = static_cast<UINT8>(bits);
  return true;
}

// Routes of ours a run that was killed left behind.
void removeStale() {
  // The table is a snapshot, so deleting routes while walking it does not disturb the loop.
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(family, &table) != NO_ERROR) continue;
    for (ULONG i = 0; i < table->NumEntries; ++i)
      if (table->Table[i].Metric == kMetric) DeleteIpForwardEntry2(&table->Table[i]);
    FreeMibTable(table);
  }
}

class WindowsCapture final : public TrafficCapture {
 public:
  // This also undoes a partial capture: when captureTraffic returns an error midway, its
  // unique_ptr destroys the object and the routes added so far go.
  ~WindowsCapture() override {
    for (auto& r : routes) DeleteIpForwardEntry2(&r);
  }
  std::vector<MIB_IPFORWARD_ROW2> routes;
};

}  // namespace

Result<std::string> defaultRouteInterface() {
  // IPv4 decides when it has a default route; IPv6 is asked only otherwise. With neither, the
  // result is an empty name, not an error.
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    MIB_IPFORWARD_ROW2 r;
    if (!defaultRoute(family, &r)) continue;
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    DWORD rc = ConvertInterfaceLuidToAlias(&r.InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1);
    if (rc != NO_ERROR) return rcError("default route: interface name", rc);
    return narrow(alias);
  }
  return std::string();
}

Result<std::unique_ptr<TrafficCapture>> captureTraffic(const CaptureOptions& opts) {
  NET_LUID luid;
  // The adapter is resolved before any route is touched, so an unknown name leaves the routing
  // table as it was.
  DWORD rc = ConvertInterfaceAliasToLuid(widen(opts.adapter).c_str(), &luid);
  if (rc != NO_ERROR) return rcError(fmt("auto_route: adapter %s", opts.adapter), rc);
  removeStale();
  auto cap = std::make_unique<WindowsCapture>();
  auto add = [&](const std::string& prefix, const NET_LUID& via, const SOCKADDR_INET* gateway) -> Error {
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    if (!parsePrefix(prefix, &row.DestinationPrefix)) return Error::make(fmt("auto_route: %q is not a prefix", prefix));
    row.InterfaceLuid = via;
    row.NextHop.si_family = row.DestinationPrefix.Prefix.si_family;
    // Without a gateway the next hop keeps just its family and an unspecified address, which makes
    // the route on-link.
    if (gateway) row.NextHop = *gateway;
    row.Metric = kMetric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    DWORD r = CreateIpForwardEntry2(&row);
    // A route that exists already is accepted, so a prefix listed twice in the exclusions does not
    // fail the capture.
    if (r != NO_ERROR && r != ERROR_OBJECT_ALREADY_EXISTS) return rcError(fmt("auto_route: route %s", prefix), r);
    cap->routes.push_back(row);
    return {};
  };
  // Exclusions go in before the capturing halves, so excluded traffic does not pass through the
  // adapter in between. They win afterwards by being longer than /1.
  for (const auto& e : opts.exclude) {
    bool v6 = e.find(':') != std::string::npos;
    MIB_IPFORWARD_ROW2 def;
    if (!defaultRoute(v6 ? AF_INET6 : AF_INET, &def)) continue;  // nothing to keep it on
    if (auto err = add(e, def.InterfaceLuid, &def.NextHop)) return err;
  }
  if (opts.ipv4)
    for (const char* p : {"0.0.0.0/1", "128.0.0.0/1"})
      if (auto err = add(p, luid, nullptr)) return err;
  if (opts.ipv6)
    for (const char* p : {"::/1", "8000::/1"})
      if (auto err = add(p, luid, nullptr)) return err;
  return std::unique_ptr<TrafficCapture>(std::move(cap));
}

}  // namespace qx::platform
