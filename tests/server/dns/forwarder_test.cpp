#include "server/dns/forwarder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "common/format.h"
#include "server/dns/dns_test_support.h"
#include "server/shell/log.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::dnstest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Short limits keep the fallback cases quick; the program's 1.2 s limit has
// its own test through the process-wide forwarder.
constexpr auto shortLimit = 300ms;

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qx::testing::tempDir();
    freshLog();
  }
  void freshLog() { log.emplace(dir); }
  void TearDown() override {
    for (auto& f : started) {
      f->stop();
      EXPECT_TRUE(f->waitIdle(5s));
    }
    log.reset();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<dnsForwarder> startForwarder(std::vector<std::string> upstreams,
                                               std::chrono::milliseconds limit = shortLimit,
                                               PortRange ports = dnsFwdSourcePorts()) {
    auto f = dnsForwarder::create(std::move(upstreams), limit, ports);
    Error err = f->start();
    EXPECT_FALSE(err) << err.message();
    started.push_back(f);
    return f;
  }

  std::string dir;
  std::optional<qx::testing::BackendLog> log;
  std::vector<std::shared_ptr<dnsForwarder>> started;
};

// A UDP socket holding a port on 0.0.0.0, as another program would.
struct HeldPort {
  net::Socket sock;
  uint16_t port = 0;
  // Port 0 lets the system choose. When the bind fails, sock stays invalid and port stays 0, so
  // callers must ask held() first.
  explicit HeldPort(uint16_t want = 0) {
    auto s = net::udpBind(net::Addr::fromIP("0.0.0.0", want).value);
    if (!s.ok()) return;
    sock = std::move(s.value);
    port = sock.localAddr().value.port();
  }
  bool held() const { return sock.valid(); }
};

// Two adjacent ports: the lower one held here, the upper one free a moment ago.
std::pair<HeldPort, uint16_t> heldThenFree() {
  for (int i = 0; i < 50; ++i) {
    HeldPort low;
    // 65535 has no upper neighbour: adding one would wrap to 0 in 16 bits.
    if (!low.held() || low.port == 65535) continue;
    uint16_t next = static_cast<uint16_t>(low.port + 1);
    // Binding is the test for being free. The probe lives as long as this if statement, so the
    // port is given up again before the pair is returned.
    if (HeldPort probe(next); !probe.held()) continue;
    return {std::move(low), next};
  }
  ADD_FAILURE() << "no two adjacent free ports";
  return {HeldPort(), 0};
}

}  // namespace

TEST_F(ForwarderTest, StartListensOnLoopbackAtAChosenPort) {
  auto f = startForwarder({"127.0.0.1:9"});
  // The pattern refuses a port that starts with 0, so an address without a real port would fail.
  EXPECT_TRUE(std::regex_match(f->addr(), std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << f->addr();
}

TEST_F(ForwarderTest, FirstUpstreamAnswerPassesThroughUnchanged) {
  FakeUpstream first({Reply::Answer}, "192.0.2.1");
  FakeUpstream second({Reply::Answer}, "192.0.2.2");
  auto f = startForwarder({first.addr(), second.addr()});

  Bytes q = buildQuery(0x4242, "game.example");
  auto got = askForwarder(f->addr(), q);
  ASSERT_TRUE(got);
  // One recorded answer at this point also means that the query was sent upstream once.
  ASSERT_EQ(first.answers().size(), 1u);
  EXPECT_EQ(*got, first.answers()[0]);
  EXPECT_EQ(first.received()[0], q) << "the query goes upstream as it came";
  EXPECT_EQ(second.queries(), 0);

  std::string out = dig(f->addr(), "game.example");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  // 12345 is the TTL that properAnswer writes, so finding it here shows that the record was not
  // rewritten on the way.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(game\.example\.\s+12345\s+IN\s+A\s+192\.0\.2\.1)"))) << out;
  EXPECT_TRUE(logMessagesStartingWith("[DNS]").empty()) << "a first-upstream answer logs nothing";
}

TEST_F(ForwarderTest, FallsBackToTheNextUpstreamWhenTheFirstGivesNoUsableAnswer) {
  struct Case {
    const char* name;
    std::vector<Reply> firstSends;
  } cases[] = {
      {"silent", {}},
      {"wrong id", {Reply::WrongID}},
      {"question in other letter case", {Reply::CaseChanged}},
      {"answer from another port", {Reply::OtherPort}},
      {"response bit missing", {Reply::NoQR}},
      {"all of them", {Reply::WrongID, Reply::CaseChanged, Reply::OtherPort, Reply::NoQR}},
  };
  // The id rises with each case, starting at 101 for the first, so a log line must carry the id of
  // its own query.
  uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshLog();
    FakeUpstream first(c.firstSends, "192.0.2.1");
    FakeUpstream second({Reply::Answer}, "192.0.2.2");
    FakeUpstream third({Reply::Answer}, "192.0.2.3");
    auto f = startForwarder({first.addr(), second.addr(), third.addr()});

    Bytes q = buildQuery(++id, "Game.Example");
    auto began = Clock::now();
    auto got = askForwarder(f->addr(), q);
    auto took = Clock::now() - began;
    ASSERT_TRUE(got);
    ASSERT_EQ(second.answers().size(), 1u);
    EXPECT_EQ(*got, second.answers()[0]);
    EXPECT_EQ(first.queries(), 1);
    EXPECT_EQ(third.queries(), 0) << "asking stops at the first answer";
    // Unusable replies are skipped, not taken as a failure, so even an upstream that sent several
    // of them holds the query for the full 300 ms.
    EXPECT_GE(took, shortLimit) << "the first upstream had its full time limit";
    EXPECT_LT(took, shortLimit + 700ms);

    auto lines = logMessagesStartingWith("[DNS]");
    ASSERT_EQ(lines.size(), 1u);
    // One line covers the whole query: the upstream that failed, the reason with its local port,
    // the upstream that answered and the id. The group captures the port for the check below.
    std::regex want(fmt(R"(\[DNS\] 上游 %s\(read udp 0\.0\.0\.0:(\d+): i/o timeout\) 不通 -> 已由 %s 应答 \(id=%d\))",
                        first.addr(), second.addr(), id));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, want)) << lines[0];
    // The port in the error text must be the one the first upstream saw as the sender.
    EXPECT_EQ(std::stoi(m[1]), first.sourcePorts()[0]) << "the failure names the leased source port";
  }
}

TEST_F(ForwarderTest, StrayRepliesAreSkippedUntilTheRealAnswer) {
  // The five replies leave one after the other, and the last alone has the right id, spelling,
  // sender and response bit. The forwarder has to keep reading past the other four within one time
  // limit.
  FakeUpstream first({Reply::WrongID, Reply::CaseChanged, Reply::OtherPort, Reply::NoQR, Reply::Answer}, "192.0.2.1");
  FakeUpstream second({Reply::Answer}, "192.0.2.2");
  auto f = startForwarder({first.addr(), second.addr()});
  auto got = askForwarder(f->addr(), buildQuery(7, "Mixed.Case.Example"));
  ASSERT_TRUE(got);
  ASSERT_EQ(first.answers().size(), 1u);
  EXPECT_EQ(*got, first.answers()[0]);
  EXPECT_EQ(second.queries(), 0);
  EXPECT_TRUE(logMessagesStartingWith("[DNS]").empty());
}

TEST_F(ForwarderTest, ServFailMadeFromTheQueryWhenNoUpstreamAnswers) {
  FakeUpstream first({});
  FakeUpstream second({Reply::WrongID});
  auto f = startForwarder({first.addr(), second.addr()});

  Bytes q = buildQuery(0x0BAD, "gone.example");
  q[3] = 0x10;                                                  // CD set by the client
  q.insert(q.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});  // plus an OPT record
  q[11] = 1;
  auto began = Clock::now();
  auto got = askForwarder(f->addr(), q);
  auto took = Clock::now() - began;
  ASSERT_TRUE(got);
  Bytes want = q;
  want[2] = 0x81;  // QR added, RD kept
  want[3] = 0x92;  // CD kept, RA, SERVFAIL
  EXPECT_EQ(*got, want);
  EXPECT_GE(took, 2 * shortLimit) << "each upstream had its time limit";

  auto lines = logMessagesStartingWith("[DNS]");
  ASSERT_EQ(lines.size(), 1u);
  std::regex line(fmt(R"(\[DNS\] 上游全不通\[%s\(read udp 0\.0\.0\.0:\d+: i/o timeout\); %s\(read udp 0\.0\.0\.0:\d+: i/o timeout\)\] -> 回 SERVFAIL \(id=2989\))",
                      first.addr(), second.addr()));
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];

  std::string out = dig(f->addr(), "gone.example");
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
  // dig asks with AD set; like CD it is kept.
  EXPECT_NE(out.find("flags: qr rd ra ad;"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
}

TEST_F(ForwarderTest, NonQueriesGetNothing) {
  FakeUpstream up({Reply::Answer});
  auto f = startForwarder({up.addr()});
  Bytes response = buildQuery(9, "game.example");
  response[2] |= 0x80;
  Bytes runt = buildQuery(9, "game.example");
  // One byte less than the 12-byte header.
  runt.resize(11);
  // Waiting 400 ms outlasts the 300 ms upstream limit, so even a SERVFAIL sent after a timeout
  // would be noticed.
  EXPECT_FALSE(askForwarder(f->addr(), response, 400ms)) << "a datagram with the QR bit";
  EXPECT_FALSE(askForwarder(f->addr(), runt, 400ms)) << "shorter than a header";
  EXPECT_EQ(up.queries(), 0);
  // A valid query afterwards shows that the ignored datagrams did not end the receiving loop.
  EXPECT_TRUE(askForwarder(f->addr(), buildQuery(9, "game.example"))) << "still serving";
}

TEST_F(ForwarderTest, UnreadableQuestionFailsEveryUpstreamAfterItsSend) {
  FakeUpstream first({Reply::Answer});
  FakeUpstream second({Reply::Answer});
  auto f = startForwarder({first.addr(), second.addr()});
  Bytes q = buildQuery(0x0101, "bad.example");
  // Offset 12 holds the first length byte. The top bits of 0x50 are 01, which is neither a plain
  // length nor a pointer.
  q[12] = 0x50;  // a reserved label type
  auto got = askForwarder(f->addr(), q);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dns::makeServFail(q));
  // The reply can overtake the upstreams' bookkeeping: give them a moment.
  for (int i = 0; i < 100 && first.queries() + second.queries() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Both upstreams got the query, so the question is judged after the send. They send nothing
  // back, because properAnswer cannot read it either.
  EXPECT_EQ(first.queries(), 1);
  EXPECT_EQ(second.queries(), 1);
  auto lines = logMessagesStartingWith("[DNS]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt("[DNS] 上游全不通[%s(dns forwarder: 查询的问题段解析不了); %s(dns forwarder: "
                          "查询的问题段解析不了)] -> 回 SERVFAIL (id=257)",
                          first.addr(), second.addr()));
}

TEST_F(ForwarderTest, UpstreamsThatCannotBeAskedAreSkipped) {
  FakeUpstream good({Reply::Answer}, "192.0.2.9");
  // The first entry fails when its address is parsed and the second when the query is sent. The
  // usable one stands last, so both failures must be passed over and then appear in one log line,
  // with the id 0x0203 as 515.
  auto f = startForwarder({"no-port-here", "[::1]:53", good.addr()});
  auto got = askForwarder(f->addr(), buildQuery(0x0203, "game.example"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, good.answers().at(0));
  auto lines = logMessagesStartingWith("[DNS]");
  ASSERT_EQ(lines.size(), 1u);
  // The source ports are IPv4, so an IPv6 upstream refuses the send.
  std::regex line(fmt(R"(\[DNS\] 上游 no-port-here\(解析上游 no-port-here: address no-port-here: missing port in address\); )"
                      R"(\[::1\]:53\(发给 \[::1\]:53: .+\) 不通 -> 已由 %s 应答 \(id=515\))",
                      good.addr()));
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST_F(ForwarderTest, NoSourcePortLeftEndsTheQueryAtOnce) {
  HeldPort only;
  ASSERT_TRUE(only.held());
  FakeUpstream first({Reply::Answer});
  FakeUpstream second({Reply::Answer});
  auto f = startForwarder({first.addr(), second.addr()}, 5s, {only.port, only.port});

  auto began = Clock::now();
  auto got = askForwarder(f->addr(), buildQuery(0x0304, "game.example"));
  ASSERT_TRUE(got);
  EXPECT_LT(Clock::now() - began, 1s) << "no upstream time limit is waited out";
  EXPECT_EQ((*got)[3] & 0x0F, 2);
  EXPECT_EQ(first.queries() + second.queries(), 0);
  EXPECT_EQ(logMessagesStartingWith("[DNS]"),
            std::vector<std::string>{
                fmt("[DNS] 上游全不通[%s(dns forwarder: 租不到源端口)] -> 回 SERVFAIL (id=772)", first.addr())});

  std::string out = dig(f->addr(), "game.example");
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
}

TEST_F(ForwarderTest, LeasingSkipsBusyAndLeasedPorts) {
  auto [low, high] = heldThenFree();
  ASSERT_NE(high, 0);
  auto f = startForwarder({}, shortLimit, {low.port, high});

  auto lease = f->leaseAndBind();
  ASSERT_TRUE(lease.ok()) << lease.err.message();
  EXPECT_EQ(lease.value.port, high) << "the busy lower port is skipped";
  EXPECT_EQ(lease.value.sock.localAddr().value.toString(), fmt("0.0.0.0:%d", high));

  auto second = f->leaseAndBind();
  EXPECT_TRUE(errorIs(second.err, f->errNotOurs())) << "the upper port is leased, the lower still busy";
  EXPECT_EQ(second.err.message(), "dns forwarder: 租不到源端口");

  f->release(lease.value);
  EXPECT_FALSE(lease.value.sock.valid());
  auto again = f->leaseAndBind();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.port, high);
  f->release(again.value);

  f->stop();
  EXPECT_TRUE(errorIs(f->leaseAndBind().err, f->errNotOurs())) << "a stopped forwarder leases nothing";
}

TEST_F(ForwarderTest, LeasesComeFromTheFixedRange) {
  HeldPort first(53535);  // busy whether held here or by someone else
  // With the default range, the lease must fall between the busy 53535 and the upper end, 53790.
  auto f = startForwarder({});
  auto lease = f->leaseAndBind();
  ASSERT_TRUE(lease.ok()) << lease.err.message();
  EXPECT_GT(lease.value.port, 53535);
  EXPECT_LE(lease.value.port, 53790);
  f->release(lease.value);
}

TEST_F(ForwarderTest, ConcurrentQueriesUseDistinctSourcePorts) {
  constexpr int n = 16;
  FakeUpstream slow({Reply::Answer}, "192.0.2.7");
  slow.holdAnswersUntil(n);  // every query is in flight before any is answered
  auto f = startForwarder({slow.addr()}, 10s);
  std::vector<std::optional<Bytes>> got(n);
  std::vector<Bytes> sent(n);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    sent[i] = buildQuery(static_cast<uint16_t>(1000 + i), fmt("host%d.example", i));
    clients.emplace_back([&, i] { got[i] = askForwarder(f->addr(), sent[i]); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i]) << i;
    EXPECT_EQ(*got[i], properAnswer(sent[i], "192.0.2.7")) << i;
  }
  auto ports = slow.sourcePorts();
  std::set<uint16_t> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n)) << "overlapping queries never share a source port";
  for (uint16_t p : ports) {
    EXPECT_GE(p, 53535);
    EXPECT_LE(p, 53790);
  }
}

TEST_F(ForwarderTest, AfterStopNothingAnswers) {
  FakeUpstream silent({});
  FakeUpstream up({Reply::Answer});
  // The silent upstream comes first with a 1 s limit, which leaves time to call stop while the
  // query is still waiting on it.
  auto f = startForwarder({silent.addr(), up.addr()}, 1s);
  std::string addr = f->addr();

  std::optional<Bytes> inFlight;
  // 2500 ms is longer than both upstream limits together, so a late answer or SERVFAIL would still
  // be caught.
  std::thread client([&] { inFlight = askForwarder(addr, buildQuery(5, "game.example"), 2500ms); });
  // Waits up to about a second for the query to reach the silent upstream; stopping earlier would
  // not test a query in flight.
  for (int i = 0; i < 100 && silent.queries() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.queries(), 1);
  auto began = Clock::now();
  f->stop();
  EXPECT_LT(Clock::now() - began, 500ms) << "stop does not wait for queries in flight";
  // inFlight is written by the client thread and may be read only after this join.
  client.join();
  EXPECT_FALSE(inFlight) << "a query in flight at stop gets no answer";
  EXPECT_EQ(up.queries(), 0) << "nor is it asked further";
  // A fresh query to the old address shows that the listener is silent too, not just the query
  // that was under way.
  EXPECT_FALSE(askForwarder(addr, buildQuery(6, "game.example"), 300ms));
}
