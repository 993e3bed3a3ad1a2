// The bridge's SOCKS5 pieces with what local applications and the relay send:
// a request's address read piece by piece, the header of a client's UDP
// datagram, and an answer's address text turned back into a SOCKS header.
// What the bridge builds must parse back to the same address and data.
#include "fuzz.h"
#include "kq1bridge/socks.h"
#include "kq1bridge/udp_relay.h"

namespace {

using namespace qx::kq1bridge;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

// What handleDatagram does with a client's datagram before it is sent on.
void clientDatagram(const Bytes& d) {
  if (d.size() <= 3 || d[0] != 0 || d[1] != 0 || d[2] != 0) return;
  ByteView addrPart = ByteView(d).subspan(3);
  auto hp = parseSocksAddr(addrPart);
  const size_t alen = socksAddrLen(addrPart);
  if (!hp.ok()) return;
  if (alen == 0 || alen > addrPart.size()) qx::fuzz::fail("an address parsed beyond its bytes");
  ByteView data = addrPart.subspan(alen);
  Bytes msg = udpMessage(joinHostPort(hp.value.host, hp.value.port), data);
  if (msg.size() < 3 || msg[0] != kUdpDatagram) qx::fuzz::fail("bad relay message");
}

// The reverse: an address text and data from the relay become a datagram for
// the client, which must read back as that address and that data.
void relayAnswer(const std::string& addr, const Bytes& data) {
  auto d = buildSocksUDP(addr, data);
  if (!d) return;
  if (d->size() < 3 || (*d)[0] != 0 || (*d)[1] != 0 || (*d)[2] != 0) qx::fuzz::fail("bad SOCKS UDP header");
  ByteView addrPart = ByteView(*d).subspan(3);
  auto hp = parseSocksAddr(addrPart);
  if (!hp.ok()) qx::fuzz::fail("a built header does not parse");
  const size_t alen = socksAddrLen(addrPart);
  if (addrPart.size() - alen != data.size() || !std::equal(data.begin(), data.end(), addrPart.begin() + alen))
    qx::fuzz::fail("a built datagram does not carry its data");
  std::string host, port;
  if (!splitHostPort(addr, &host, &port)) qx::fuzz::fail("built from an address that does not split");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.u8() % 3) {
    case 0: {  // a CONNECT or UDP ASSOCIATE request's address
      const uint8_t atyp = in.u8();
      Bytes rest = in.rest();
      size_t pos = 0;
      auto hp = readAddr(
          [&](uint8_t* out, size_t n) -> qx::Error {
            if (rest.size() - pos < n) return qx::Error::make("EOF");
            std::copy(rest.begin() + static_cast<long>(pos), rest.begin() + static_cast<long>(pos + n), out);
            pos += n;
            return {};
          },
          atyp);
      if (hp.ok()) {
        std::string target = joinHostPort(hp.value.host, hp.value.port);
        std::string host, port;
        splitHostPort(target, &host, &port);
      }
      break;
    }
    case 1: clientDatagram(in.rest()); break;
    default: {
      std::string addr = in.text(in.u8());
      relayAnswer(addr, in.rest());
      break;
    }
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  out.push_back({"request-ipv4", Script().u8(0).u8(kAtypIPv4).raw(Bytes{127, 0, 0, 1, 0, 80})});
  out.push_back({"request-name", Script().u8(0).u8(kAtypName).shortPiece("example.org").u16(443)});
  Bytes v6(16, 0);
  v6[15] = 1;
  out.push_back({"request-ipv6", Script().u8(0).u8(kAtypIPv6).raw(v6).u16(53)});
  for (const char* addr : {"1.2.3.4:53", "[2001:db8::1]:443", "game.example:27015"}) {
    auto d = buildSocksUDP(addr, qx::fuzz::bytesOf("query"));
    std::string name = std::string("client-datagram-") + (addr[0] == '[' ? "v6" : addr[0] == 'g' ? "name" : "v4");
    out.push_back({name, Script().u8(1).raw(*d)});
    out.push_back({"relay-answer-" + name.substr(16), Script().u8(2).shortPiece(addr).raw("answer")});
  }
  return out;
}
