#include "server/learn/port_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <random>

#include "server/learn/learn_test_support.h"

namespace qx::server {
namespace {

using learntest::FakeTools;
using learntest::LogCapture;
using learntest::okOutput;
using learntest::recorded;
using namespace std::chrono_literals;

TEST(ParseScanOutput, Cases) {
  struct Case {
    const char* name;
    std::string output;
    GameNames games;
    PortNames want;
  };
  const GameNames game = {"game.exe"};
  std::vector<Case> cases = {
      {"recorded round, game", recorded("scan_game_and_other.txt"), game, {{27015, "game"}}},
      {"recorded round, other: the first line for a port names it",
       recorded("scan_game_and_other.txt"),
       {"other.exe"},
       {{27015, "other"}, {27016, "other"}}},
      {"recorded round, not a game", recorded("scan_game_and_other.txt"), {"nothere.exe"}, {}},
      {"game listed without extension", "1|27015|Game\n", {"game"}, {{27015, "game"}}},
      {"name printed with extension", "1|27015|GAME.EXE\n", game, {{27015, "game.exe"}}},
      {"blanks around fields", "  1 | 27015 |  Game  \r\n", game, {{27015, "game"}}},
      {"extra fields ignored", "1|27015|Game|x\n", game, {{27015, "game"}}},
      {"plus sign", "1|+27015|Game\n", game, {{27015, "game"}}},
      {"first line decides",
       "1|27015|Game\n2|27015|Game2\n2|27016|Game2\n",
       {"game.exe", "game2.exe"},
       {{27015, "game"}, {27016, "game2"}}},
      {"highest non-dynamic port", "1|49151|Game\n", game, {{49151, "game"}}},
      {"dynamic range", "1|49152|Game\n1|50000|Game\n1|65535|Game\n", game, {}},
      {"not a port", "1|0|Game\n1|-5|Game\n1|70000|Game\n1|27a|Game\n1||Game\n1|99999999999999999999|Game\n", game, {}},
      {"too few fields", "27015\n1|27015\n1|27015|   \n\n", game, {}},
      {"platform processes, even when listed as games",
       "1|27015|steam\n1|27016|Steam.exe\n1|27017|WeGame\n1|27018|Battle.net\n",
       {"steam.exe", "wegame.exe", "battle.net.exe"},
       {}},
      {"no newline at end", "1|27015|Game", game, {{27015, "game"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseScanOutput(c.output, c.games), c.want) << c.name;
}

TEST(ParseScanOutput, GenericPortsNeverLearned) {
  for (int port : {80, 443, 22, 53, 8080, 8443, 1080, 2080, 3074, 5222, 6667, 8000, 8888, 9000, 9090}) {
    EXPECT_TRUE(isGenericPort(port)) << port;
    // The line is valid apart from its port, so an empty result can only come from the
    // generic-port rule.
    EXPECT_EQ(parseScanOutput(fmt("1|%d|Game\n", port), {"game.exe"}), PortNames{}) << port;
  }
  EXPECT_FALSE(isGenericPort(27015));
}

// Whatever the tool prints, only game connections on learnable ports come
// out, named after a game of the set.
TEST(ParseScanOutput, ArbitraryOutputYieldsOnlyLearnablePorts) {
  const std::string alphabet[] = {"0", "1",        "2",    "7",    "9",        "5",     "|", "|", "\r",    "\n",
                                  " ", "\xc2\xa0", "\xff", "Game", "game.exe", "steam", "-", "+", "65535", "443"};
  const GameNames games = {"game.exe"};
  std::mt19937 rng(20240611);
  size_t kept = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string out;
    int parts = static_cast<int>(rng() % 40);
    for (int k = 0; k < parts; ++k) out += alphabet[rng() % std::size(alphabet)];
    for (const auto& [port, name] : parseScanOutput(out, games)) {
      ++kept;
      EXPECT_GE(port, 1) << out;
      EXPECT_LT(port, dynamicPortFirst) << out;
      EXPECT_FALSE(isGenericPort(port)) << out;
      EXPECT_TRUE(name == "game" || name == "game.exe") << name;
    }
  }
  EXPECT_GT(kept, 0u) << "the generator makes some valid lines";
}

TEST(GameNameSet, TrimsLowercasesAndDropsEmptyNames) {
  std::vector<gameEntry> games = {{" Game.EXE ", "", "", ""},
                                  {"", "", "", ""},
                                  {"  ", "", "", ""},
                                  {"other.bin", "", "", ""},
                                  {"game.exe", "", "", ""}};
  EXPECT_EQ(gameNameSet(games), (GameNames{"game.exe", "other.bin"}));
}

class PortScanTest : public ::testing::Test {
 protected:
  LogCapture log;
  FakeTools tools;
};

TEST_F(PortScanTest, RunsPowerShellOnceWithTheScript) {
  tools.scanOnce(okOutput(recorded("scan_game_only.txt")));
  EXPECT_EQ(scanGamePorts(tools.runner(), {"game.exe"}), (PortNames{{27015, "game"}}));
  auto calls = tools.calls("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].limit, 25s);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", scanScript()}));
  const std::string& script = scanScript();
  EXPECT_NE(script.find("Get-Process -ErrorAction SilentlyContinue"), std::string::npos);
  EXPECT_NE(script.find("Get-NetTCPConnection -State Established -ErrorAction SilentlyContinue"), std::string::npos);
  EXPECT_LT(script.find("Get-Process"), script.find("Get-NetTCPConnection"));
  EXPECT_TRUE(log.learnLines().empty()) << log.all();
}

TEST_F(PortScanTest, EmptyGameSetRunsNothing) {
  EXPECT_EQ(scanGamePorts(tools.runner(), {}), PortNames{});
  EXPECT_EQ(tools.count("powershell"), 0u);
}

TEST_F(PortScanTest, FailedRunIsLoggedAndSeesNothing) {
  struct Case {
    const char* name;
    ToolOutput out;
    std::string logged;
  };
  // Output that came before the failure is not used.
  std::vector<Case> cases = {
      {"exit status", ToolOutput{recorded("scan_game_only.txt"), Error::make("exit status 1")},
       "[LEARN] socket 扫描失败: exit status 1"},
      {"time-out", ToolOutput{recorded("scan_game_only.txt"), errorf("超时 %s: %s", 25s, "powershell")},
       "[LEARN] socket 扫描失败: 超时 25s: powershell"},
  };
  for (const auto& c : cases) {
    tools.scanOnce(c.out);
    EXPECT_EQ(scanGamePorts(tools.runner(), {"game.exe"}), PortNames{}) << c.name;
    EXPECT_EQ(log.count(c.logged), 1u) << c.name << "\n" << log.all();
  }
}

// Off Windows there is no PowerShell: the real runner fails to start it and
// the scan takes the failed-run path.
TEST(PortScanMissingTool, RealRunnerWithoutPowerShell) {
  LogCapture log;
  std::string empty = qx::testing::tempDir();
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  setenv("PATH", empty.c_str(), 1);
  PortNames got = scanGamePorts(runHidden, {"game.exe"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(got, PortNames{});
  auto lines = log.learnLines();
  ASSERT_EQ(lines.size(), 1u) << log.all();
  EXPECT_EQ(lines[0].rfind("[LEARN] socket 扫描失败: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[LEARN] socket 扫描失败: ").size()) << "the error is named";
}

TEST_F(PortScanTest, LauncherCheckAsksForEveryHintAndKeepsThoseFound) {
  tools.tasklistFor("steam.exe", okOutput(recorded("tasklist_steam.txt")));
  tools.tasklistFor("battle.net.exe", okOutput(recorded("tasklist_battlenet.txt")));
  // A failed or timed-out run counts as not running, whatever it printed.
  tools.tasklistFor("origin.exe", ToolOutput{"origin.exe 1 Console", Error::make("exit status 1")});
  tools.tasklistFor("wegame.exe", ToolOutput{"wegame.exe", errorf("超时 %s: %s", 8s, "tasklist")});
  // Another launcher's line does not make a name with a shared prefix run.
  tools.tasklistFor("riotclient.exe", okOutput("RiotClientServices.exe 4 Console 1 10 K\r\n"));

  auto found = runningGameProcs(tools.runner());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"battle.net.exe", "steam.exe"}));

  auto calls = tools.calls("tasklist");
  ASSERT_EQ(calls.size(), gameProcHints().size());
  std::vector<std::string> asked;
  for (const auto& c : calls) {
    EXPECT_EQ(c.limit, 8s);
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(c.args[0], "/FI");
    EXPECT_EQ(c.args[2], "/NH");
    asked.push_back(c.args[1]);
  }
  std::vector<std::string> want;
  for (const auto& h : gameProcHints()) want.push_back("IMAGENAME eq " + std::string(h));
  std::sort(asked.begin(), asked.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  EXPECT_EQ(gameProcHints().size(), 12u);
  EXPECT_EQ(gameProcHints().front(), "steam.exe");
  EXPECT_EQ(gameProcHints().back(), "wegame.exe");
}

TEST_F(PortScanTest, LauncherRunsHappenAtTheSameTime) {
  // Each run waits until every run has begun; run one after another, the
  // first would give up waiting and the check below would fail.
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  std::atomic<int> sawAll{0};
  const size_t total = gameProcHints().size();
  tools.onCall([&](const FakeTools::Call&) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(l, 5s, [&] { return arrived == total; })) ++sawAll;
  });
  runningGameProcs(tools.runner());
  EXPECT_EQ(sawAll.load(), static_cast<int>(total));
}

}  // namespace
}  // namespace qx::server
