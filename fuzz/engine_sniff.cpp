// Sniffing the first bytes of a connection or datagram: TLS ClientHellos,
// HTTP heads and DNS queries, fed whole and as the growing prefixes a reader
// sees. A name found is lower case and never longer than a host name.
#include <cctype>

#include "engine/dns/message.h"
#include "engine/route/sniff.h"
#include "fuzz.h"

namespace {

using namespace qx::engine::route;
using qx::fuzz::Bytes;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

void checkResult(const Sniffed& s) {
  if (!s.protocol.empty() && s.protocol != "tls" && s.protocol != "http" && s.protocol != "dns")
    qx::fuzz::fail("unknown sniffed protocol");
  if (s.domain.size() > 255) qx::fuzz::fail("sniffed name longer than a host name");
  for (char c : s.domain)
    if (std::isupper(static_cast<unsigned char>(c))) qx::fuzz::fail("sniffed name not in lower case");
}

// A ClientHello with the server name extension, as a TLS client writes it.
Bytes clientHello(const std::string& name) {
  Bytes sni;
  auto put16 = [](Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  put16(sni, name.size() + 3);
  sni.push_back(0);
  put16(sni, name.size());
  sni.insert(sni.end(), name.begin(), name.end());
  Bytes ext;
  put16(ext, 0);
  put16(ext, sni.size());
  ext.insert(ext.end(), sni.begin(), sni.end());
  Bytes body{3, 3};
  body.insert(body.end(), 32, 0x5a);
  body.push_back(0);  // session id
  put16(body, 2);     // one cipher suite
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // one compression method
  body.push_back(0);
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes hs{1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec{22, 3, 1};
  put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool datagram = in.flag();
  Bytes b = in.rest();
  if (datagram) {
    Sniffed s;
    sniffDns(b.data(), b.size(), &s);
    checkResult(s);
    return 0;
  }
  // The prefixes a reader sees while NeedMore holds; the whole input at last.
  for (size_t len = 0; len <= b.size(); len += 1 + len / 4) {
    Sniffed s;
    auto st = sniffStream(b.data(), len, &s);
    checkResult(s);
    if (st == SniffState::Done) break;
  }
  Sniffed whole;
  sniffStream(b.data(), b.size(), &whole);
  checkResult(whole);
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  out.push_back({"tls-client-hello", Script().u8(0).raw(clientHello("Game.Example.ORG."))});
  out.push_back({"http-head",
                 Script().u8(0).raw("GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: WWW.Example.org:8080\r\n\r\n")});
  out.push_back({"dns-query", Script().u8(1).raw(qx::engine::dns::buildQuery(0x1234, "Cdn.Example.net", 1).value)});
  return out;
}
