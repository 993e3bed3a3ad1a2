/*
 * Drives the port learner round by round against scripted scan outputs and checks what it logs and
 * what reaches the fake control plane. A port seen in three rounds in a row is reported, and the
 * tests follow that count through resets, failed reports, batches and rebuilds. The round tests
 * call learnRound directly, so no clock is involved; the loop tests either call learnLoopCycle
 * with their own due time or start the real thread and move the fake clock. Log lines and request
 * bodies are compared as exact text, so a change of wording or field order shows up here.
 */
#include "server/learn/port_learner.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/learn/learn_test_support.h"

namespace qx::server {
namespace {

using learntest::FakeTools;
using learntest::LearnTest;
using learntest::okOutput;
using learntest::recorded;
using learntest::replyOf;
using learntest::tunDocument;
using namespace std::chrono_literals;

const GameNames gameSet = {"game.exe"};
const std::string report27015 = R"({"reports":[{"process":"game.exe","port":"tcp:27015"}]})";

// The step returns the line to log, empty for none, and the signature to remember for the next
// round. It logs when the signature differs from the previous one and no port is fresh.
TEST(LearnObserveStep, Cases) {
  struct Case {
    const char* name;
    PortNames mapping;
    std::set<int> fresh, learned;
    std::string previous;
    Observation want;
  };
  // Entered with 27016 first, while the expected signature is in ascending order, so equal sets
  // give equal text whatever the order of entry.
  const PortNames two = {{27016, "game"}, {27015, "game"}};
  const std::string sig = "27015(game) 27016(game)";
  // A round with fresh ports keeps the old signature, so that set can still be described in a
  // later round. The learned ports affect the wording, not the signature: "已学完" needs the whole
  // set learned, one of two still gives "观察中".
  std::vector<Case> cases = {
      {"nothing seen", {}, {}, {}, "old", {"", "old"}},
      {"fresh ports: no line, signature kept", two, {27015}, {}, "old", {"", "old"}},
      {"new set", two, {}, {}, "", {"观察中: " + sig, sig}},
      {"same set again", two, {}, {}, sig, {"", sig}},
      {"some learned", two, {}, {27015}, "", {"观察中: " + sig, sig}},
      {"all learned", two, {}, {27015, 27016}, "", {"已学完, 无新端口: " + sig, sig}},
  };
  for (const auto& c : cases) {
    Observation got = learnObserveStep(c.mapping, c.fresh, c.learned, c.previous);
    EXPECT_EQ(got.message, c.want.message) << c.name;
    EXPECT_EQ(got.signature, c.want.signature) << c.name;
  }
}

class LearnRoundTest : public LearnTest {};

TEST_F(LearnRoundTest, ThirdRoundReportsOnceAndObservationsOnlyOnChange) {
  tools.scanAlways(okOutput(recorded("scan_game_and_other.txt")));
  // Two launchers are found by tasklist; the other names get the recorded "none" output, so
  // gamesRunning below lists just these two.
  tools.tasklistFor("steam.exe", okOutput(recorded("tasklist_steam.txt")));
  tools.tasklistFor("battle.net.exe", okOutput(recorded("tasklist_battlenet.txt")));

  learner->learnRound(gameSet);
  learner->learnRound(gameSet);
  EXPECT_EQ(cp.count(pathReportPorts), 0u);
  // The third sighting makes 27015 due. Rounds 4 and 5 stay silent even though the port is now
  // learned, because its signature is still the one logged in round 1.
  learner->learnRound(gameSet);
  EXPECT_EQ(reportBodies(), std::vector<std::string>{report27015});
  learner->learnRound(gameSet);
  learner->learnRound(gameSet);
  EXPECT_EQ(reportBodies(), std::vector<std::string>{report27015}) << "not reported again";

  // The same set of ports is described once, and not in the reporting round.
  EXPECT_EQ(log.learnLines(), (std::vector<std::string>{
                                  "[LEARN] 观察中: 27015(game)",
                                  "[LEARN] 已上报: [27015(game)] (审核通过后自动生效)",
                              }));
  EXPECT_EQ(learner->reportedCount(), 1u);
  EXPECT_EQ(learner->gamesRunning(), (std::vector<std::string>{"battle.net.exe", "steam.exe"}));
  expectAllSigned();
}

// Round by round: 1 logs 27015, 2 logs both, 3 reports 27015 on its third sighting, 4 reports
// 27016 on its third. Round 5 has nothing fresh and the signature of round 2, so it is silent.
// Round 6 shrinks to a fully learned set, and round 7 adds the unknown 27017.
TEST_F(LearnRoundTest, ObservationFollowsTheSetOfPorts) {
  const std::string both = "1|27015|Game\n1|27016|Game\n";
  for (const std::string& out : {std::string("1|27015|Game\n"), both, both, both, both, std::string("1|27015|Game\n"),
                                 std::string("1|27015|Game\n1|27017|Game\n")}) {
    tools.scanOnce(okOutput(out));
  }
  for (int i = 0; i < 7; ++i) learner->learnRound(gameSet);
  EXPECT_EQ(log.learnLines(), (std::vector<std::string>{
                                  "[LEARN] 观察中: 27015(game)",
                                  "[LEARN] 观察中: 27015(game) 27016(game)",
                                  "[LEARN] 已上报: [27015(game)] (审核通过后自动生效)",
                                  "[LEARN] 已上报: [27016(game)] (审核通过后自动生效)",
                                  "[LEARN] 已学完, 无新端口: 27015(game)",
                                  "[LEARN] 观察中: 27015(game) 27017(game)",
                              }));
  EXPECT_EQ(learner->reportedCount(), 2u);
}

TEST_F(LearnRoundTest, RoundWithoutGameConnectionResetsCounts) {
  struct Case {
    const char* name;
    ToolOutput empty;
  };
  // The failed scan carries the text of a good one along with its error, so the case passes only
  // if the error outweighs the output.
  std::vector<Case> cases = {
      {"no game connection", okOutput(recorded("scan_no_game.txt"))},
      {"scan failed", ToolOutput{recorded("scan_game_only.txt"), Error::make("exit status 1")}},
  };
  for (const auto& c : cases) {
    // The fixture is shared by both cases, so counts, reported ports and received requests from
    // the first must go before the second.
    freshLearner();
    cp.clearReceived();
    const ToolOutput seen = okOutput(recorded("scan_game_only.txt"));
    // Five queued outputs for five rounds, with the gap in the middle. The count starts again
    // after it and stands at 2 after round 5, so round 6, fed by the standing scan, is the one
    // that reports.
    for (const auto& out : {seen, seen, c.empty, seen, seen}) tools.scanOnce(out);
    tools.scanAlways(seen);
    for (int i = 0; i < 5; ++i) learner->learnRound(gameSet);
    EXPECT_EQ(cp.count(pathReportPorts), 0u) << c.name << ": rounds 1, 2, 4, 5 are not three in a row";
    learner->learnRound(gameSet);
    EXPECT_EQ(reportBodies(), std::vector<std::string>{report27015}) << c.name;
  }
}

// All 35 ports reach their third sighting in round 3, but one report holds at most 30. The lowest
// go first and the remaining five stay due for round 4.
TEST_F(LearnRoundTest, ThirtyFiveFreshPortsGoOutAsThirtyThenFive) {
  std::string out;
  for (int p = 20001; p <= 20035; ++p) out += fmt("4312|%d|Game\r\n", p);
  tools.scanAlways(okOutput(out));
  for (int i = 0; i < 4; ++i) learner->learnRound(gameSet);
  auto bodies = reportBodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto first = Json::parse(bodies[0])["reports"];
  auto second = Json::parse(bodies[1])["reports"];
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.front()["port"], "tcp:20001");
  EXPECT_EQ(first.back()["port"], "tcp:20030");
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second.front()["port"], "tcp:20031");
  EXPECT_EQ(second.back()["port"], "tcp:20035");
  EXPECT_EQ(learner->reportedCount(), 35u);
}

// Round 3 gets the 503 and round 4 sends the same body again: a port counts as learned and
// reported after a successful reply, not after the attempt.
TEST_F(LearnRoundTest, FailedReportIsOfferedAgain) {
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  cp.replyOnce(pathReportPorts, replyOf(503, "busy"));
  for (int i = 0; i < 4; ++i) learner->learnRound(gameSet);
  EXPECT_EQ(reportBodies(), (std::vector<std::string>{report27015, report27015}));
  EXPECT_EQ(log.count("[LEARN] 上报失败: Worker HTTP 503: busy"), 1u) << log.all();
  EXPECT_EQ(log.count("[LEARN] 已上报: [27015(game)] (审核通过后自动生效)"), 1u) << log.all();
  EXPECT_EQ(learner->reportedCount(), 1u);
}

TEST_F(LearnRoundTest, WithoutTokenNothingIsReportedOrCounted) {
  tunnel.setToken("");
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  // Four rounds, one more than a report needs, so the missing token is what holds it back.
  for (int i = 0; i < 4; ++i) learner->learnRound(gameSet);
  EXPECT_EQ(cp.count(pathReportPorts), 0u);
  EXPECT_EQ(learner->reportedCount(), 0u);
}

TEST_F(LearnRoundTest, RebuildStartsLearningAfreshButKeepsReportedUntilCleared) {
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  for (int i = 0; i < 3; ++i) learner->learnRound(gameSet);
  ASSERT_EQ(learner->reportedCount(), 1u);

  // This also starts a loop thread, but the fake clock does not move, so the rounds counted here
  // are the direct calls below.
  learner->startPortLearner(tunDocument(), gameSet);  // a rebuild: counts and learned ports reset
  EXPECT_EQ(learner->reportedCount(), 1u);
  learner->learnRound(gameSet);
  learner->learnRound(gameSet);
  EXPECT_EQ(cp.count(pathReportPorts), 1u);
  learner->learnRound(gameSet);
  EXPECT_EQ(cp.count(pathReportPorts), 2u) << "reported once per learning period";
  // The port went out twice and still counts once, as the reported ports are kept as a set across
  // rebuilds.
  EXPECT_EQ(learner->reportedCount(), 1u);

  // Returns how many ports were dropped, so the second call on the emptied set gives 0.
  EXPECT_EQ(learner->clearReportedPorts(), 1u);
  EXPECT_EQ(learner->reportedCount(), 0u);
  EXPECT_EQ(learner->clearReportedPorts(), 0u);
}

TEST_F(LearnRoundTest, TwoLearnersKeepTheirOwnCountsLoopsAndClocks) {
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  // The clock and the core flag are declared before the learner that refers to them, so they
  // outlive it.
  FakeClock otherClock;
  bool otherCoreUp = false;
  TunnelState otherTunnel{otherClock};
  PortLearner other(
      otherTunnel, worker.client(), tools.runner(), [&] { return otherCoreUp; }, otherClock, settings);

  for (int i = 0; i < 3; ++i) learner->learnRound(gameSet);
  EXPECT_EQ(learner->reportedCount(), 1u);
  EXPECT_EQ(other.reportedCount(), 0u);
  EXPECT_EQ(other.clearReportedPorts(), 0u);
  EXPECT_EQ(learner->reportedCount(), 1u) << "clearing the other learner leaves this one's count";

  other.startPortLearner(tunDocument(), gameSet);
  EXPECT_TRUE(other.learnLoopRunning());
  EXPECT_FALSE(learner->learnLoopRunning());
  // The other learner reads its own clock and its own core state.
  MonoTime next = otherClock.now();
  size_t scans = tools.count("powershell");
  other.learnLoopCycle(next, gameSet);
  EXPECT_EQ(tools.count("powershell"), scans) << "its core is down";
  EXPECT_EQ(next, otherClock.now() + learnInterval);
  other.stopPortLearner();
  // Stopping tells the loop to end; joining waits until it has.
  other.joinStoppedPortLearners();
  EXPECT_FALSE(other.learnLoopRunning());
  EXPECT_EQ(learner->reportedCount(), 1u);
}

class LearnLoopTest : public LearnTest {};

TEST_F(LearnLoopTest, StartNeedsTunAndGames) {
  learner->startPortLearner(Json::parse(R"({"inbounds": [{"type": "mixed"}]})"), gameSet);
  EXPECT_FALSE(learner->learnLoopRunning());
  // An inbounds value that is not an array counts as "no TUN" and is logged as such, rather than
  // raising an error.
  learner->startPortLearner(Json::parse(R"({"inbounds": "tun"})"), gameSet);
  EXPECT_FALSE(learner->learnLoopRunning());
  learner->startPortLearner(tunDocument(), {});  // no games: silently nothing
  EXPECT_FALSE(learner->learnLoopRunning());
  EXPECT_EQ(log.learnLines(),
            (std::vector<std::string>{"[LEARN] 非 TUN 模式, 跳过端口学习", "[LEARN] 非 TUN 模式, 跳过端口学习"}));

  learner->startPortLearner(tunDocument(), {"game.exe", "other.exe"});
  EXPECT_TRUE(learner->learnLoopRunning());
  EXPECT_EQ(log.learnLines().back(), "[LEARN] 端口学习已启动 (2 个游戏进程)");
  learner->stopPortLearner();
  learner->stopPortLearner();  // a second stop does nothing
  EXPECT_FALSE(learner->learnLoopRunning());
}

// Measured from the start: due at 20 s, so at 19 s 1 s is left, and the round at 20 s moves next
// to 40. At 85 s the ticks for 40, 60 and 80 are overdue; one round stands in for them and next
// becomes 100, 15 s away.
TEST_F(LearnLoopTest, CycleRunsOnePeriodAfterStartAndDropsMissedTicks) {
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  MonoTime next = fakeClock.now() + learnInterval;

  EXPECT_EQ(learner->learnLoopCycle(next, gameSet), std::chrono::nanoseconds(20s));
  fakeClock.advance(19s);
  EXPECT_EQ(learner->learnLoopCycle(next, gameSet), std::chrono::nanoseconds(1s));
  EXPECT_EQ(tools.count("powershell"), 0u);

  fakeClock.advance(1s);
  EXPECT_EQ(learner->learnLoopCycle(next, gameSet), std::chrono::nanoseconds(20s));
  EXPECT_EQ(tools.count("powershell"), 1u);

  fakeClock.advance(65s);  // three ticks late: one round, then back on the 20 s grid
  EXPECT_EQ(learner->learnLoopCycle(next, gameSet), std::chrono::nanoseconds(15s));
  EXPECT_EQ(tools.count("powershell"), 2u);
}

TEST_F(LearnLoopTest, CycleSkipsRoundsWhileCoreIsDown) {
  bool up = false;
  // Replacing the member is enough: the learner was given a lambda that looks up coreUp on each
  // call.
  coreUp = [&] { return up; };
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  MonoTime next = fakeClock.now();
  learner->learnLoopCycle(next, gameSet);
  EXPECT_EQ(tools.count("powershell"), 0u);
  EXPECT_EQ(next, fakeClock.now() + learnInterval) << "the timer keeps ticking";
  up = true;
  fakeClock.advance(20s);
  learner->learnLoopCycle(next, gameSet);
  EXPECT_EQ(tools.count("powershell"), 1u);
}

TEST_F(LearnLoopTest, FailureInsideRoundIsLoggedAndLoopGoesOn) {
  tools.scanAlways(okOutput(recorded("scan_game_only.txt")));
  bool fail = true;
  // Throws in the launcher lookup, after the scan call has been recorded, which is why the failed
  // round still counts towards the two scans below.
  tools.onCall([&](const FakeTools::Call& c) {
    if (fail && c.program == "tasklist" && c.args[1] == "IMAGENAME eq wegame.exe") throw std::runtime_error("boom");
  });
  MonoTime next = fakeClock.now();
  learner->learnLoopCycle(next, gameSet);
  EXPECT_EQ(log.count("[LEARN] 扫描异常: boom"), 1u) << log.all();

  fail = false;
  fakeClock.advance(20s);
  learner->learnLoopCycle(next, gameSet);
  EXPECT_EQ(tools.count("powershell"), 2u);
  EXPECT_EQ(log.count("[LEARN] 扫描异常: boom"), 1u);
}

TEST_F(LearnLoopTest, StopThenStartRunsNewLoopForNewGames) {
  tools.scanAlways(okOutput(recorded("scan_game_and_other.txt")));
  learner->startPortLearner(tunDocument(), gameSet);
  // Makes the first tick due; the round then runs on the loop's thread, so its log line has to be
  // waited for.
  fakeClock.advance(20s);
  ASSERT_TRUE(log.waitFor("[LEARN] 观察中: 27015(game)")) << log.all();

  learner->stopPortLearner();
  // Without the join, a round still under way could add a scan after the count is taken.
  learner->joinStoppedPortLearners();
  EXPECT_FALSE(learner->learnLoopRunning());
  size_t scans = tools.count("powershell");
  fakeClock.advance(60s);
  // Real time for two polls, so a loop that had survived would have noticed the three periods that
  // just passed.
  std::this_thread::sleep_for(2 * learnPollSlice);
  EXPECT_EQ(tools.count("powershell"), scans) << "a stopped loop runs no more rounds";

  learner->startPortLearner(tunDocument(), {"other.exe"});
  EXPECT_TRUE(learner->learnLoopRunning());
  fakeClock.advance(20s);
  // The same scan now yields the ports of other.exe, which shows that the new loop took the new
  // names and kept no old signature.
  ASSERT_TRUE(log.waitFor("[LEARN] 观察中: 27015(other) 27016(other)")) << log.all();
}

TEST_F(LearnLoopTest, RebuildKeepsRunningLoopAndItsGames) {
  tools.scanAlways(okOutput(recorded("scan_game_and_other.txt")));
  learner->startPortLearner(tunDocument(), gameSet);
  fakeClock.advance(20s);
  ASSERT_TRUE(log.waitFor("[LEARN] 观察中: 27015(game)")) << log.all();

  // The loop is still running, so the new names are not taken up, although the start line is
  // logged again with its count of 1.
  learner->startPortLearner(tunDocument(), {"other.exe"});
  EXPECT_EQ(log.count("[LEARN] 端口学习已启动 (1 个游戏进程)"), 2u);
  fakeClock.advance(20s);
  // The rebuild cleared the observation signature, so the same ports are
  // logged again, still for the first session's game.
  ASSERT_TRUE(log.waitFor("[LEARN] 观察中: 27015(game)", 2)) << log.all();
  EXPECT_EQ(log.all().find("(other)"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace qx::server
