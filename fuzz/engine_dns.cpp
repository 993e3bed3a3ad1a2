// DNS messages in the core: queries that a "hijack-dns" rule answers with the
// core's own resolver (a "hosts" server here, so nothing leaves the process),
// answers from upstream servers, and replies built from a query. A query
// that parses must get a reply that parses, with its id.
#include "engine/dns/hijack.h"
#include "engine/dns/message.h"
#include "engine/dns/resolver.h"
#include "engine/outbound/outbound.h"
#include "fuzz.h"

namespace {

using namespace qx::engine;
using namespace qx::engine::dns;
using qx::fuzz::Bytes;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

// Feeds arbitrary bytes to the core's DNS parsing and reply building, and fails when two steps
// that should agree do not. The first input byte picks one of three paths: a query sent through a
// hijacked flow, a raw answer, or a reply built from a query and then parsed again. The hijack
// path asks the one resolver built here, whose fixed names give repeatable answers. The seeds
// start with the same mode byte, so their layout has to follow the order in which the cases read
// their input.
Resolver& hostsResolver() {
  // Built on the first call and kept until the process ends, so inputs share one resolver instead
  // of paying for a new one each time.
  static Resolver* r = [] {
    DNSServerOptions o;
    o.kind = "hosts";
    o.tag = "hosts";
    o.predefined["game.example"] = {"10.1.2.3", "2001:db8::3"};
    o.predefined["cdn.example"] = {"10.9.9.9"};
    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::move(makeServer(o, [](const std::string&) { return nullptr; }).value));
    return new Resolver(std::move(servers), "hosts");
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The remainder makes every byte value a valid mode: 7, for instance, selects case 1.
  const uint8_t mode = in.u8() % 3;
  switch (mode) {
    case 0: {  // a hijacked query
      Bytes q = in.rest();
      HijackConn conn(hostsResolver(), qx::net::Addr::parse("10.0.0.53:53").value, DialControl{});
      auto question = parseQuestion(q.data(), q.size());
      qx::Error e = conn.send(q.data(), q.size());
      // parseQuestion() and send() must accept or refuse the same bytes; either one alone
      // accepting them is a failure. Past the next check the question is therefore known to be
      // valid, and its id can be compared.
      if (question.ok() != !e) qx::fuzz::fail("a parsed query was refused, or an unparsed one taken");
      if (e) break;
      // With a time-out, a missing reply shows up as a failed receive instead of a hang.
      if (conn.setReadTimeout(std::chrono::milliseconds(1))) qx::fuzz::fail("a hijacked flow refused its time-out");
      uint8_t buf[65536];
      auto n = conn.recv(buf, sizeof buf);
      if (!n.ok()) qx::fuzz::fail("no reply to a query");
      auto a = parseAnswer(buf, n.value);
      if (!a.ok() || a.value.id != question.value.id)
        qx::fuzz::fail("the reply to a query does not parse as its answer");
      break;
    }
    case 1: {  // an upstream answer
      Bytes r = in.rest();
      auto a = parseAnswer(r.data(), r.size());
      if (a.ok())
        for (const auto& ip : a.value.addresses)
          if (ip.size() != 4 && ip.size() != 16) qx::fuzz::fail("an address of odd length");
      break;
    }
    default: {  // a reply built with addresses of any length
      const uint8_t rcode = in.u8();
      // Gives 0 to 3 addresses of 0 to 19 bytes each, so the valid lengths 4 and 16 turn up among
      // the wrong ones. The reply must parse in either case.
      std::vector<std::vector<uint8_t>> addrs(in.u8() % 4);
      for (auto& ip : addrs) ip = in.bytes(in.u8() % 20);
      Bytes q = in.rest();
      auto question = parseQuestion(q.data(), q.size());
      // A reply can be built only from a parsed question, so other input ends here without a
      // failure.
      if (!question.ok()) break;
      Bytes reply = buildReply(q.data(), question.value, rcode, addrs);
      auto a = parseAnswer(reply.data(), reply.size());
      if (!a.ok()) qx::fuzz::fail("a built reply does not parse");
      break;
    }
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  auto a = buildQuery(0x0101, "game.example", kTypeA).value;
  // Mixed case and a trailing dot give the corpus another spelling of the name the resolver knows.
  auto aaaa = buildQuery(0x0202, "GAME.example.", kTypeAAAA).value;
  // This name is not among the resolver's fixed ones, so the seed covers the reply for an unknown
  // name.
  auto missing = buildQuery(0x0303, "nowhere.example", kTypeA).value;
  out.push_back({"hijack-a", Script().u8(0).raw(a)});
  out.push_back({"hijack-aaaa", Script().u8(0).raw(aaaa)});
  out.push_back({"hijack-nxdomain", Script().u8(0).raw(missing)});
  auto q = parseQuestion(a.data(), a.size()).value;
  Bytes answer = buildReply(a.data(), q, kRcodeNoError, {{10, 1, 2, 3}, {10, 1, 2, 4}});
  out.push_back({"upstream-answer", Script().u8(1).raw(answer)});
  // Follows the default case's reading order: mode, rcode, address count, the addresses, then the
  // query. The lengths 4 and 16 are below 20, so the remainder there leaves them unchanged.
  out.push_back({"build-reply", Script().u8(2).u8(0).u8(2).shortPiece(Bytes{1, 2, 3, 4}).shortPiece(Bytes(16, 7)).raw(a)});
  return out;
}
