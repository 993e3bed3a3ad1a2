// The command line, the environment, the log format and the program's fatal
// starts.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "kq1bridge/config.h"
#include "kq1bridge/helpers.h"
#include "support/test_support.h"

namespace qx::kq1bridge {
namespace {

using ::qx::testing::binPath;
using ::qx::testing::runProgram;

// The returned lookup owns a copy of the map, so it can outlive the argument. An unset name reads
// as an empty string, exactly like a variable set to nothing.
auto envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Arguments are given without the program name. A lone -psk row shows that a missing server is
// reported even when a key is there, and -server without a value is a flag error, not a missing
// server.
TEST(CommandLine, KeyFromFlagOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    CommandLine::Outcome outcome;
    std::string key;
  } cases[] = {
      {{"-server", "r:1", "-psk", "flagkey"}, {}, CommandLine::Outcome::Run, "flagkey"},
      {{"-server", "r:1"}, {{"KQ1_PSK", "envkey"}}, CommandLine::Outcome::Run, "envkey"},
      // The flag wins; an empty flag keeps the deployment's key.
      {{"-server", "r:1", "-psk", "flagkey"}, {{"KQ1_PSK", "envkey"}}, CommandLine::Outcome::Run, "flagkey"},
      {{"-server", "r:1", "-psk="}, {{"KQ1_PSK", "envkey"}}, CommandLine::Outcome::Run, "envkey"},
      {{"-server", "r:1"}, {}, CommandLine::Outcome::MissingKey, ""},
      {{"-psk", "k"}, {{"KQ1_PSK", "envkey"}}, CommandLine::Outcome::MissingServer, ""},
      {{"-server", "r:1", "-bogus"}, {}, CommandLine::Outcome::BadFlags, ""},
      {{"-server"}, {}, CommandLine::Outcome::BadFlags, ""},
      {{"-h"}, {}, CommandLine::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args, envOf(c.env));
    EXPECT_EQ(cl.outcome, c.outcome) << ::testing::PrintToString(c.args);
    // Rows that expect another outcome leave the key column empty, so the key is compared for Run
    // alone.
    if (c.outcome == CommandLine::Outcome::Run) {
      EXPECT_EQ(std::string(cl.cfg.psk.begin(), cl.cfg.psk.end()), c.key) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(CommandLine, DefaultsUsageAndDebugSwitch) {
  auto cl = parseCommandLine({"-server", "relay.example:7000", "-psk", "k"}, envOf({}));
  EXPECT_EQ(cl.cfg.listen, "127.0.0.1:1080");
  EXPECT_EQ(cl.cfg.server, "relay.example:7000");
  EXPECT_FALSE(cl.debug);
  // The usage text is filled in on a successful parse too, so it can be inspected without
  // provoking an error.
  for (const char* text : {"本地 SOCKS5 监听", "kq1 中继服务端 host:port (必填)", "预共享密钥 (与中继端一致)",
                           "(default \"127.0.0.1:1080\")", "-listen", "-server", "-psk"})
    EXPECT_NE(cl.usage.find(text), std::string::npos) << text;
  // Double dashes and the = form work like the plain flags. No key is given here, so the debug
  // switch is taken from the environment even when the start would fail for want of one.
  EXPECT_TRUE(parseCommandLine({"--listen=127.0.0.1:9", "-server=r:1"}, envOf({{"KQ1_BRIDGE_DEBUG", "1"}})).debug);
  // A key given only in the environment never shows in the usage text.
  auto withEnvKey = parseCommandLine({"-server", "r:1"}, envOf({{"KQ1_PSK", "sekrit-key"}}));
  EXPECT_EQ(withEnvKey.usage.find("sekrit-key"), std::string::npos);
}

TEST(LogFormat, DateTimeThenMessage) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 2 prints as 03. Single digits are
  // padded with a zero.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(logStamp(t), "2024/03/07 09:05:03");
  std::vector<std::string> lines;
  // Both loggers append to the same vector, which is why the expected size is 1 after the quiet
  // one and 2 after the loud one.
  Logger quiet(false, [&](const std::string& l) { lines.push_back(l); });
  quiet.printf("CONNECT %s 会话=%d", "a:1", 7);
  quiet.dlog("SOCKS CONNECT %s from=%v", "a:1", "b:2");
  ASSERT_EQ(lines.size(), 1u) << "debug lines stay off";
  // regex_match must cover the whole string, so the sink has to receive the line without a
  // trailing newline.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} CONNECT a:1 会话=7)")))
      << lines[0];
  Logger loud(true, [&](const std::string& l) { lines.push_back(l); });
  // The explicit length keeps the leading zero byte, where a plain literal would end. %x writes
  // two digits per byte, giving 0001.
  loud.dlog("udp in n=%d from=%v head=%x", 5, "c:3", std::string("\x00\x01", 2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("udp in n=5 from=c:3 head=0001"), std::string::npos) << lines[1];
}

// The closing space belongs to the pattern, so a message pattern can be appended directly.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Program, FatalStarts) {
  // Something listening on a port makes the bridge's listen fail there.
  auto taken = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  ASSERT_TRUE(taken.ok());
  // Port 0 lets the system choose, so the real address is read back. The listener has to stay open
  // until the program has tried to bind the same port.
  const std::string takenAddr = taken.value.localAddr().value.toString();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string line;  // regex of the last line, after the stamp
  } cases[] = {
      {{}, {"KQ1_PSK=k"}, 1, "缺 -server"},
      {{"-server", "127.0.0.1:9"}, {"KQ1_PSK="}, 1, std::regex_replace(kMissingKey, std::regex(R"([()])"), R"(\$&)")},
      {{"-server", "127.0.0.1:9", "-listen", takenAddr}, {"KQ1_PSK=k"}, 1, "监听 " + takenAddr + ": .+"},
      {{"-server", "127.0.0.1:9", "-listen", "not-an-address"}, {"KQ1_PSK=k"}, 1, "监听 not-an-address: .+"},
  };
  // Each pattern closes with the end of the output, so usage text may come before the line but
  // nothing after it. An empty KQ1_PSK counts as no key, and the parentheses of kMissingKey are
  // escaped because they would otherwise form a group.
  for (const auto& c : cases) {
    auto r = runProgram(binPath("kq1bridge"), c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(kStamp + c.line + "\n$"))) << r.output;
  }
  // Without -server the usage comes first.
  auto r = runProgram(binPath("kq1bridge"), {}, {"KQ1_PSK=k"});
  EXPECT_NE(r.output.find("kq1 中继服务端 host:port (必填)"), std::string::npos) << r.output;
  auto bad = runProgram(binPath("kq1bridge"), {"-nonsense"}, {});
  // A flag error exits with 2, while the fatal starts above exit with 1.
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_NE(bad.output.find("flag provided but not defined: -nonsense"), std::string::npos) << bad.output;
}

TEST(Program, StartLineNamesRelayAndBoundAddress) {
  ::qx::testing::Proc p(binPath("kq1bridge"), {"-server", "127.0.0.1:9", "-listen", "127.0.0.1:0"}, {"KQ1_PSK=k"});
  // The bridge was asked for port 0, so its start line is where the test learns the chosen port.
  ASSERT_TRUE(p.waitFor("监听")) << p.output();
  std::smatch m;
  std::string out = p.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(kStamp + R"(SOCKS5 -> kq1 中继 127\.0\.0\.1:9  监听 127\.0\.0\.1:(\d+))")))
      << out;
  int port = std::stoi(m[1].str());
  EXPECT_GT(port, 0);
  // TCP and UDP share the port: a UDP ASSOCIATE answer names it.
  testing::SocksClient c(net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port)).value);
  EXPECT_EQ(c.greet(), (Bytes{5, 0}));
  Bytes rep = c.request(kCmdUDPAssociate, testing::socksAddrBytes("0.0.0.0", 0));
  ASSERT_EQ(rep.size(), 10u);
  EXPECT_EQ(rep[1], kRepSuccess);
  // The port is in network byte order in the last two of the ten bytes: 04 38 would be 4 * 256 +
  // 56 = 1080.
  EXPECT_EQ((rep[8] << 8) | rep[9], port);
}

}  // namespace
}  // namespace qx::kq1bridge
