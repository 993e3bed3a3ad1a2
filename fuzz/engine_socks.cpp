// The core's SOCKS messages from local clients: SOCKS5 addresses as the mixed
// inbound reads them (length first, then the address), SOCKS4 and 4a
// requests arriving in pieces, and SOCKS5 UDP datagram headers. Every
// destination the core can encode must read back as itself.
#include <cstring>

#include "engine/inbound/socks_wire.h"
#include "fuzz.h"

namespace {

using namespace qx::engine;
using namespace qx::engine::socks;
using qx::fuzz::Bytes;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

void roundTrip(const Destination& d) {
  uint8_t buf[kMaxAddrLen];
  auto n = encodeDest(d, buf);
  if (!n.ok()) return;
  if (n.value > kMaxAddrLen) qx::fuzz::fail("an encoded address overran its buffer");
  Destination back;
  auto used = parseAddr(buf, n.value, &back);
  if (!used.ok() || used.value != n.value || back.port != d.port || back.host != d.host || back.ip != d.ip)
    qx::fuzz::fail("an encoded destination did not read back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.u8() % 3;
  Bytes b = in.rest();
  switch (mode) {
    case 0: {  // SOCKS5 request address: the first two bytes tell the length
      auto need = addrLength(b.data(), std::min<size_t>(b.size(), 2));
      if (!need.ok() || need.value == 0) break;
      if (need.value > kMaxAddrLen) qx::fuzz::fail("an address longer than the largest one");
      Destination d;
      auto used = parseAddr(b.data(), b.size(), &d);
      if (used.ok()) {
        if (used.value != need.value || used.value > b.size())
          qx::fuzz::fail("parsed length differs from the announced one");
        roundTrip(d);
      }
      break;
    }
    case 1: {  // SOCKS4: the request grows a byte at a time, as reads may split it
      for (size_t len = 0; len <= b.size(); ++len) {
        Socks4Request req;
        auto r = parseSocks4(b.data(), len, &req);
        if (!r.ok()) break;
        if (r.value > len) qx::fuzz::fail("SOCKS4 request used more bytes than it had");
        if (r.value) {
          roundTrip(req.dest);
          break;
        }
      }
      break;
    }
    default: {
      auto h = parseUdpHeader(b.data(), b.size());
      if (h.ok()) {
        if (h.value.headerLen > b.size()) qx::fuzz::fail("UDP header longer than the datagram");
        roundTrip(h.value.dest);
      }
      break;
    }
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  uint8_t buf[kMaxAddrLen];
  const Destination dests[] = {Destination::fromAddr(qx::net::Addr::parse("1.2.3.4:80").value),
                               Destination::fromAddr(qx::net::Addr::parse("[2001:db8::7]:443").value),
                               Destination::fromHost("example.org", 8080)};
  const char* names[] = {"v4", "v6", "name"};
  for (int i = 0; i < 3; ++i) {
    size_t n = encodeDest(dests[i], buf).value;
    Bytes addr(buf, buf + n);
    out.push_back({std::string("socks5-address-") + names[i], Script().u8(0).raw(addr)});
    out.push_back({std::string("udp-header-") + names[i], Script().u8(2).raw(Bytes{0, 0, 0}).raw(addr).raw("data")});
  }
  // CONNECT to 1.2.3.4:80 with a user id; 4a with a host name.
  out.push_back({"socks4", Script().u8(1).raw(Bytes{1, 0, 80, 1, 2, 3, 4}).raw("user").u8(0)});
  out.push_back({"socks4a",
                 Script().u8(1).raw(Bytes{1, 0x1f, 0x90, 0, 0, 0, 9}).raw("user").u8(0).raw("example.org").u8(0)});
  return out;
}
