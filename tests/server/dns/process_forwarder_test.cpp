// The process's one forwarder with the program's settings, and its place in
// the start-up and quit sequences of the real program.
#include "server/dns/process_forwarder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "common/format.h"
#include "server/dns/dns_test_support.h"
#include "server/dns/forwarder.h"
#include "server/shell/log.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::dnstest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class ProcessForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qx::testing::tempDir();
    log.emplace(dir);
  }
  void TearDown() override {
    forwarder.stopDNSForwarder();
    unsetenv("QX_DNS_UPSTREAMS");
    log.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::optional<qx::testing::BackendLog> log;
  ProcessForwarder forwarder;
};

}  // namespace

TEST_F(ProcessForwarderTest, StartsOnceWithTheConfiguredOrderAndTheProgramTimeLimit) {
  FakeUpstream silent({});
  FakeUpstream answering({Reply::Answer}, "192.0.2.5");
  setenv("QX_DNS_UPSTREAMS", (silent.addr() + ", " + answering.addr()).c_str(), 1);

  EXPECT_EQ(forwarder.dnsForwarderAddr(), "");
  ASSERT_FALSE(forwarder.startDNSForwarder());
  std::string addr = forwarder.dnsForwarderAddr();
  EXPECT_EQ(logMessagesStartingWith("[DNS]"), std::vector<std::string>{fmt("[DNS] 本地转发器已启动 %s (顺序: %s -> %s)",
                                                                           addr, silent.addr(), answering.addr())});
  ASSERT_FALSE(forwarder.startDNSForwarder());
  EXPECT_EQ(forwarder.dnsForwarderAddr(), addr) << "a running forwarder stays";
  EXPECT_EQ(logMessagesStartingWith("[DNS]").size(), 1u);

  Bytes q = buildQuery(0x1234, "game.example");
  auto began = Clock::now();
  auto got = askForwarder(addr, q);
  auto took = Clock::now() - began;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, properAnswer(q, "192.0.2.5"));
  EXPECT_GE(took, dnsFwdTimeout) << "the silent upstream had 1.2 s";
  EXPECT_LT(took, dnsFwdTimeout + 600ms) << "and no more";

  forwarder.stopDNSForwarder();
  EXPECT_EQ(forwarder.dnsForwarderAddr(), "");
  EXPECT_FALSE(askForwarder(addr, buildQuery(0x1235, "game.example"), 300ms)) << "the port is closed";
  forwarder.stopDNSForwarder();  // a second stop finds nothing to do
}

TEST_F(ProcessForwarderTest, AStopWaitsForTheQueriesInFlight) {
  FakeUpstream silentA({}), silentB({});
  setenv("QX_DNS_UPSTREAMS", (silentA.addr() + "," + silentB.addr()).c_str(), 1);
  ASSERT_FALSE(forwarder.startDNSForwarder());
  const std::string addr = forwarder.dnsForwarderAddr();
  EXPECT_FALSE(askForwarder(addr, buildQuery(0x4321, "game.example"), 200ms)) << "both upstreams are silent";

  // The query has both upstreams' time limits to go; its thread has logged
  // its end by the time the stop returns.
  forwarder.stopDNSForwarder();
  auto ended = logMessagesStartingWith("[DNS] 上游全不通");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("id=17185"), std::string::npos) << ended[0];
}

TEST_F(ProcessForwarderTest, DefaultUpstreamsAreThePublicResolversInOrder) {
  unsetenv("QX_DNS_UPSTREAMS");
  ASSERT_FALSE(forwarder.startDNSForwarder());  // nothing is sent until a query arrives
  EXPECT_EQ(logMessagesStartingWith("[DNS]"),
            std::vector<std::string>{fmt("[DNS] 本地转发器已启动 %s (顺序: 1.1.1.1:53 -> 119.29.29.29:53 -> 223.5.5.5:53)",
                                         forwarder.dnsForwarderAddr())});
}

TEST_F(ProcessForwarderTest, TwoForwardersRunAndStopOnTheirOwn) {
  FakeUpstream answering({Reply::Answer}, "192.0.2.6");
  setenv("QX_DNS_UPSTREAMS", answering.addr().c_str(), 1);
  ProcessForwarder other;
  ASSERT_FALSE(forwarder.startDNSForwarder());
  ASSERT_FALSE(other.startDNSForwarder());
  std::string mine = forwarder.dnsForwarderAddr(), theirs = other.dnsForwarderAddr();
  ASSERT_NE(mine, "");
  ASSERT_NE(theirs, "");
  EXPECT_NE(mine, theirs);

  forwarder.stopDNSForwarder();
  EXPECT_EQ(forwarder.dnsForwarderAddr(), "");
  EXPECT_EQ(other.dnsForwarderAddr(), theirs) << "stopping one leaves the other running";
  Bytes q = buildQuery(0x2345, "game.example");
  auto got = askForwarder(theirs, q);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, properAnswer(q, "192.0.2.6"));
  EXPECT_FALSE(askForwarder(mine, buildQuery(0x2346, "game.example"), 300ms)) << "the stopped one's port is closed";
}

TEST(ProgramForwarder, StartsBeforeServingAndStopsOnQuit) {
  std::string dir = qx::testing::tempDir();
  const char* src = std::getenv("QX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::filesystem::copy_file(std::string(src) + "/examples/qx-core-tun.json", dir + "/qx-core-tun.json");
  FakeUpstream upstream({Reply::Answer}, "192.0.2.44");
  int apiPort = qx::testing::freePort();
  std::string api = fmt("127.0.0.1:%d", apiPort);
  qx::testing::Proc server(qx::testing::binPath("QuarixServer"), {"-root", dir, "-addr", api},
                           {"QX_DNS_UPSTREAMS=" + upstream.addr(), "QX_CHECK_URLS=http://127.0.0.1:9/generate_204",
                            "QX_PROBE_URLS=http://127.0.0.1:9/success.txt"});
  ASSERT_TRUE(server.started()) << server.startError();
  ASSERT_TRUE(server.waitFor("监听 " + api)) << server.output();

  std::string out = server.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[DNS\] 本地转发器已启动 (127\.0\.0\.1:\d+) \(顺序: ([^)]*)\))")))
      << out;
  std::string fwd = m[1];
  EXPECT_EQ(m[2], upstream.addr());
  EXPECT_LT(out.find("[DNS] 本地转发器已启动"), out.find("监听 " + api));

  std::string answer = dig(fwd, "game.example");
  EXPECT_NE(answer.find("192.0.2.44"), std::string::npos) << answer;

  auto quit = qx::testing::runProgram("curl", {"-s", "--max-time", "10", "-X", "POST", "http://" + api + "/api/quit"});
  EXPECT_NE(quit.output.find("服务器退出中"), std::string::npos) << quit.output;
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_FALSE(askForwarder(fwd, buildQuery(1, "game.example"), 300ms));
  std::filesystem::remove_all(dir);
}
