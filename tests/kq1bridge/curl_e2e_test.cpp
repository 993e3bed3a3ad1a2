// End to end with real programs: curl through the kq1bridge program, over the
// kq1relay program, to a local HTTP server, on every path the bridge has.
#include <gtest/gtest.h>

#include <regex>

#include "kq1bridge/helpers.h"
#include "support/test_support.h"

namespace qx::kq1bridge {
namespace {

using ::qx::testing::binPath;
using ::qx::testing::Proc;
using ::qx::testing::runProgram;
using namespace testing;
using Steady = std::chrono::steady_clock;

// Starts a relay and a bridge as separate processes, sends curl requests through them to an
// in-process HTTP server, and checks both what curl received and what the bridge logged. Addresses
// are read from program output: the relay's goes to the bridge, the bridge's to curl. Each test
// therefore asserts ready() before it sends anything. The log checks count connections, so adding
// or removing a curl call changes the expected numbers.
const char* kKey = "e2e-shared-key";

// kq1relay and kq1bridge as child processes; the bridge gets its key from
// the environment, as the backend hands it over.
class Path {
 public:
  explicit Path(std::vector<std::string> relayArgs) {
    relayArgs.insert(relayArgs.end(), {"-psk", kKey, "-listen", "127.0.0.1:0"});
    relay_ = std::make_unique<Proc>(binPath("kq1relay"), relayArgs);
    if (!relay_->waitFor("tcp=")) return;
    std::smatch m;
    std::string out = relay_->output();
    if (!std::regex_search(out, m, std::regex("udp=(\\S+)"))) return;
    relayAddr = m[1].str();
    bridge_ = std::make_unique<Proc>(binPath("kq1bridge"),
                                     std::vector<std::string>{"-server", relayAddr, "-listen", "127.0.0.1:0"},
                                     std::vector<std::string>{std::string("KQ1_PSK=") + kKey, "KQ1_BRIDGE_DEBUG="});
    if (!bridge_->waitFor("监听 127.0.0.1:")) return;
    out = bridge_->output();
    if (std::regex_search(out, m, std::regex("监听 (127\\.0\\.0\\.1:\\d+)"))) socks = m[1].str();
  }
  bool ready() const { return !socks.empty(); }
  std::string diag() { return (relay_ ? relay_->output() : "") + (bridge_ ? bridge_->output() : ""); }
  std::string bridgeLog() { return bridge_->output(); }
  // All matches of re in the bridge's log, each as its groups.
  std::vector<std::vector<std::string>> logMatches(const std::string& re) {
    std::vector<std::vector<std::string>> out;
    std::string log = bridgeLog();
    std::regex rx(re);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), rx); it != std::sregex_iterator(); ++it) {
      std::vector<std::string> g;
      for (const auto& x : *it) g.push_back(x.str());
      out.push_back(g);
    }
    return out;
  }
  // curl through the bridge; the body on success.
  ::qx::testing::RunResult curl(const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> args{"-s", "-S", "--max-time", "30", "--socks5-hostname", socks};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return runProgram("curl", args);
  }
  net::Addr socksAddr() const { return net::Addr::parse(socks).value; }

  std::string relayAddr, socks;

 private:
  std::unique_ptr<Proc> relay_, bridge_;
};

// Opens four connections, one per curl run, with the localhost one third; callers rely on both the
// count and the order.
void expectPagesAndUpload(Path& p, HttpTarget& http) {
  auto hello = p.curl({}, http.url("/hello"));
  EXPECT_EQ(hello.status, 0) << hello.output;
  EXPECT_EQ(hello.output, "hello through kq1");
  auto big = p.curl({}, http.url("/big"));
  EXPECT_EQ(big.status, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size, not a megabyte of binary.
  EXPECT_TRUE(big.output == http.big()) << "1 MiB body arrived changed, size " << big.output.size();
  // A name travels to the relay unresolved.
  auto byName = p.curl({}, "http://localhost:" + std::to_string(http.port()) + "/hello");
  EXPECT_EQ(byName.output, "hello through kq1");

  std::string dir = ::qx::testing::tempDir();
  std::string upload(300000, '\0');
  // Values climb by 16 or 17 (0, 16, 32, 49) and are cut to a byte. The pattern repeats only every
  // 2048 bytes, so lost or swapped pieces of other sizes show up.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 131) >> 3);
  ::qx::testing::writeFile(dir + "/up.bin", upload);
  // --data-binary posts the file without stripping newlines, and the header replaces curl's
  // default form type.
  auto echo = p.curl({"--data-binary", "@" + dir + "/up.bin", "-H", "Content-Type: application/octet-stream"},
                     http.url("/echo"));
  EXPECT_EQ(echo.status, 0);
  EXPECT_TRUE(echo.output == upload) << "upload came back changed, size " << echo.output.size();
}

TEST(CurlThroughBridge, OverUDPMultiplexed) {
  HttpTarget http;
  Path p({});
  ASSERT_TRUE(p.ready()) << p.diag();
  expectPagesAndUpload(p, http);
  auto connects = p.logMatches(R"(CONNECT (\S+) mux会话=(\d+))");
  // ASSERT, because connects[2] is indexed below.
  ASSERT_EQ(connects.size(), 4u) << p.bridgeLog();
  for (const auto& c : connects) EXPECT_EQ(c[2], connects[0][2]) << "every connection on the one multiplexer";
  // Index 2 is the by-name request; seeing localhost here shows that curl passed the name on.
  EXPECT_EQ(connects[2][1], "localhost:" + std::to_string(http.port()));
  // Log lines carry the local date and time; the key never appears.
  std::string log = p.bridgeLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} CONNECT )")));
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(log.find("SOCKS CONNECT"), std::string::npos) << "debug lines only with KQ1_BRIDGE_DEBUG";
}

TEST(CurlThroughBridge, OverTCPWhenTheRelayIgnoresUDP) {
  HttpTarget http;
  Path p({"-no-udp"});
  ASSERT_TRUE(p.ready()) << p.diag();
  expectPagesAndUpload(p, http);
  EXPECT_EQ(p.logMatches(R"(CONNECT \S+ mux会话=\d+)").size(), 4u) << p.bridgeLog();
}

TEST(CurlThroughBridge, PerConnectionWhenTheRelayHasNoMultiplexer) {
  HttpTarget http;
  Path p({"-no-mux"});
  ASSERT_TRUE(p.ready()) << p.diag();
  // The first CONNECT waits out the 3 s open limit, then takes its own session.
  auto t0 = Steady::now();
  auto first = p.curl({}, http.url("/hello"));
  auto firstTook = Steady::now() - t0;
  EXPECT_EQ(first.output, "hello through kq1");
  EXPECT_GE(firstTook, std::chrono::seconds(3));
  // Later ones go straight to their own sessions.
  t0 = Steady::now();
  auto second = p.curl({}, http.url("/hello"));
  // Kept below the 3 s open limit, so a second wait for the multiplexer would fail here.
  EXPECT_LT(Steady::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(second.output, "hello through kq1");
  expectPagesAndUpload(p, http);

  // One line for all six connections: the fallback is decided once and then kept.
  EXPECT_EQ(p.logMatches("mux 不被对端支持 \\(旧中继\\?\\) -> 固定退回每连接一会话").size(), 1u) << p.bridgeLog();
  // The space right before 会话 keeps mux会话 lines from matching.
  auto sessions = p.logMatches(R"(CONNECT \S+ 会话=(\d+))");
  // Two curl runs above plus four in expectPagesAndUpload.
  ASSERT_EQ(sessions.size(), 6u) << p.bridgeLog();
  EXPECT_NE(sessions[0][1], sessions[1][1]) << "one session per connection";
  EXPECT_TRUE(p.logMatches("mux会话=").empty());
}

TEST(CurlThroughBridge, RefusedTargetAndUnknownCommand) {
  HttpTarget http;
  const std::string target = "127.0.0.1:" + std::to_string(http.port());
  Path p({"-refuse", target});
  ASSERT_TRUE(p.ready()) << p.diag();
  auto refused = p.curl({}, http.url("/hello"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("SOCKS5"), std::string::npos) << refused.output;

  SocksClient c(p.socksAddr());
  Bytes rep = c.connect("127.0.0.1", static_cast<uint16_t>(http.port()));
  EXPECT_EQ(rep, (Bytes{5, kRepRefused, 0, 1, 0, 0, 0, 0, 0, 0}));
  SocksClient u(p.socksAddr());
  u.greet();
  EXPECT_EQ(u.request(0x02, socksAddrBytes("127.0.0.1", 80)),
            (Bytes{5, kRepCommandNotSupported, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(p.bridgeLog().find("CONNECT " + target + " 失败: mux 远端拨 " + target + " 失败"), std::string::npos)
      << p.bridgeLog();
  // Other targets still pass.
  auto other = p.curl({}, "http://localhost:" + std::to_string(http.port()) + "/hello");
  EXPECT_EQ(other.output, "hello through kq1");
}

}  // namespace
}  // namespace qx::kq1bridge
