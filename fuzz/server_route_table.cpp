// The routing table as route.exe prints it (English or Chinese), and its
// failure texts: the default gateway, the rows, whether an interface holds
// the default route. Every row read back has an IPv4 prefix of at most 32 bits.
#include "fuzz.h"
#include "seed_files.h"
#include "server/kernel/route_table.h"

namespace {

using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::string iface = in.text(in.u8() % 40);
  const std::string out = in.text(in.left());
  auto gw = qx::server::parseDefaultGateway(out);
  if (gw.ok() && !qx::server::parseIPv4(gw.value) && gw.value.find(':') == std::string::npos)
    qx::fuzz::fail("a default gateway that is not an address");
  for (const auto& row : qx::server::parseRouteRows(out))
    if (row.prefix.bits > 32) qx::fuzz::fail("a prefix longer than 32 bits");
  qx::server::ownsDefaultRoute(out, iface);
  qx::server::isRouteAlreadyExists(out);
  qx::server::isRouteNotFound(out);
  qx::server::parseIPv4(iface);
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  const char* iface = "192.168.1.100";
  for (const char* name : {"route_print_en", "route_print_zh", "route_print_onlink_only"}) {
    std::string text = qx::fuzz::sourceFile(std::string("tests/server/kernel/fixtures/") + name + ".txt");
    if (!text.empty()) out.push_back({name, Script().shortPiece(iface).raw(text)});
  }
  return out;
}
