// The watchdog's checks as a table, and its ticker on a clock the test moves.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "kernel_fixture.h"
#include "server/kernel/watchdog.h"
#include "server/shell/tunnel_state.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::kerneltest;

namespace {

// The second member is true for each adapter built here, so the cases differ just in names and
// IPv4 addresses.
platform::Adapter adapter(const std::string& name, std::vector<std::string> ipv4) {
  return {name, true, std::move(ipv4)};
}

class WatchdogTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tools.answer("route.exe print -4", routeFixture("route_print_en.txt"));
    setReady();
  }
  void TearDown() override { KernelTest::TearDown(); }
  // Takes record.mu itself, so a caller must not already hold it. Besides SetUp, the table calls
  // this before each case, because a case that marks the tunnel down leaves the shared record that
  // way.
  void setReady() {
    std::lock_guard<std::mutex> l(record.mu);
    record.setWGLocked(true, "");
  }
  TunnelSnapshot tunnel() { return record.snapshot(); }

  TunnelState record;  // the session record the watchdog marks down

  // Guards the scripted answers, their counter and the written records, since a running watchdog
  // loop may use the callbacks while the test body goes on.
  std::mutex mu;
  // Needs at least one entry: on an empty vector size() - 1 wraps around and the index below would
  // run past the end.
  std::vector<bool> internetAnswers{true};
  size_t internetCalls = 0;
  // The internet check the watchdog is given: the answers in turn, the last one repeating.
  InternetOK internetOK = [this] {
    std::lock_guard<std::mutex> l(mu);
    // With {true, false} the calls use index 0, 1, 1 and so on: up once, then down for good.
    size_t i = std::min(internetCalls, internetAnswers.size() - 1);
    ++internetCalls;
    return internetAnswers[i];
  };
  std::vector<healthSnapshot> written;
  // Where the checks write the health record: kept for the test to read.
  const SetHealth setHealth = [this](const healthSnapshot& h) {
    std::lock_guard<std::mutex> l(mu);
    written.push_back(h);
  };
};

}  // namespace

// Cases leave out the trailing members they don't need. Those become empty strings, which the
// assertions below read as "this did not happen", so a short row also checks that nothing was
// released, logged or written.
TEST_F(WatchdogTest, OneCheck) {
  const auto tunnelAdapter = adapter("quarx0", {"10.7.0.2"});
  const auto physical = adapter("Ethernet", {"10.0.0.100"});
  struct Case {
    const char* name;
    bool kernel;
    std::vector<platform::Adapter> adapters;
    const char* wgShow;  // nullptr: no wg tool
    std::vector<bool> internet;
    std::string wgErr;         // empty: the tunnel stays ready
    std::string healthReason;  // empty: the health record is not written
    std::string released;      // the release's reason when one happens
    std::string deadLine;      // the dead-tunnel line when one is logged
  };
  // The two texts differ in one word, 释放 against 拆除, which shows whether the dragged-down path or
  // the dead-tunnel path marked the record.
  const std::string dragged = "隧道已断开并自动释放, 游戏流量当前直连。";
  const std::string dead = "隧道已断开并自动拆除, 游戏流量当前直连。";
  // The expiry limit is inclusive: 179 s passes even with the internet down, 180 s is dead once
  // the internet check fails too. A handshake that never happened is treated the same way. In the
  // {true, false} row the first answer lets the hazard test pass and the second condemns the
  // tunnel. Its age of "3 minutes, 20 seconds" is expected as 180s, 3 * 60 with the seconds left
  // out.
  const Case cases[] = {
      {"kernel mode off", false, {physical, tunnelAdapter}, "", {false}},
      {"hazard with the internet up: the handshake test follows",
       true,
       {physical, tunnelAdapter},
       "  latest handshake: 10 seconds ago\n",
       {true}},
      {"hazard with the internet down",
       true,
       {physical, tunnelAdapter},
       "",
       {false},
       "网络被隧道拖累, 已自动释放",
       dragged,
       "虚拟网卡拖累网络 (网卡 quarx0 持有默认路由)"},
      {"handshake 179 s ago", true, {physical}, "  latest handshake: 179 seconds ago\n", {false}},
      {"handshake 180 s ago with the internet down",
       true,
       {physical},
       "  latest handshake: 180 seconds ago\n",
       {false},
       "死隧道已自动拆除",
       dead,
       "",
       "握手已过期 180s"},
      {"handshake 180 s ago with the internet up", true, {physical}, "  latest handshake: 180 seconds ago\n", {true}},
      {"never a handshake, internet up", true, {physical}, "interface: quarx0\n  listening port: 51820\n", {true}},
      {"never a handshake, internet down",
       true,
       {physical},
       "interface: quarx0\n",
       {false},
       "死隧道已自动拆除",
       dead,
       "",
       "握手从未建立"},
      {"dead tunnel holding the route once the internet drops",
       true,
       {physical, tunnelAdapter},
       "  latest handshake: 3 minutes, 20 seconds ago\n",
       {true, false},
       "死隧道已自动拆除",
       dead,
       "死隧道 (握手已过期 180s)",
       "握手已过期 180s"},
      {"wg missing", true, {physical}, nullptr, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so the zero counts below are not upset by lines from earlier rows.
    LogCapture caseLog;
    tools.clearCalls();
    // Added in each round because an earlier row may have removed it; the nullptr row takes it
    // away again.
    tools.add("wg");
    if (c.wgShow) tools.answer("wg show", c.wgShow);
    else tools.remove("wg");
    if (c.kernel) setenv("QX_TUNNEL", "kernel", 1);
    else unsetenv("QX_TUNNEL");
    setAdapters(c.adapters);
    setReady();
    {
      // The counter goes back to 0 with the new answers; otherwise a row would start in the middle
      // of its script.
      std::lock_guard<std::mutex> l(mu);
      internetAnswers = c.internet;
      internetCalls = 0;
      written.clear();
    }

    // Runs on the test's own thread, so all effects are in place when it returns.
    watchdogCheck(record, kernel, internetOK, setHealth);

    TunnelSnapshot t = tunnel();
    if (c.wgErr.empty()) {
      EXPECT_TRUE(t.wgReady);
    } else {
      EXPECT_FALSE(t.wgReady);
      EXPECT_EQ(t.wgErr, c.wgErr);
    }
    {
      std::lock_guard<std::mutex> l(mu);
      if (c.healthReason.empty()) {
        EXPECT_TRUE(written.empty());
      } else {
        // The size must be asserted before written[0] is read. A failure here leaves the whole
        // test, not just this row.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_FALSE(written[0].OK);
        EXPECT_EQ(written[0].State, "down");
        EXPECT_EQ(written[0].Reason, c.healthReason);
        EXPECT_EQ(written[0].DelayMS, 0);
        EXPECT_FALSE(written[0].Stale);
        EXPECT_EQ(written[0].Probed, "");
      }
    }
    // A release shows up twice, as a log line and as exactly one uninstall command; without one,
    // both must be absent.
    if (c.released.empty()) {
      EXPECT_EQ(caseLog.countContaining("释放虚拟网卡以恢复默认路由"), 0u) << caseLog.all();
      EXPECT_TRUE(tools.callsOf("wireguard.exe").empty());
    } else {
      EXPECT_TRUE(caseLog.has("[WATCH] " + c.released + " -> 释放虚拟网卡以恢复默认路由")) << caseLog.all();
      EXPECT_EQ(tools.callsOf("wireguard.exe"), (std::vector<std::string>{"wireguard.exe /uninstalltunnels quarx0"}));
    }
    if (c.deadLine.empty()) {
      EXPECT_EQ(caseLog.countContaining("检测到死隧道"), 0u) << caseLog.all();
    } else {
      EXPECT_TRUE(caseLog.has("[WATCH] 检测到死隧道 (" + c.deadLine + ") -> 拆除以恢复网络")) << caseLog.all();
      auto calls = tools.calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "wg show"), 2) << "the age is asked again for the reason";
    }
    // The handshake is asked unless the mode is off, the tool is missing, or
    // a dragged-down network already ended the check.
    auto calls = tools.calls();
    bool asks = c.kernel && c.wgShow && c.wgErr != "网络被隧道拖累, 已自动释放";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "wg show") > 0, asks);
    if (!c.kernel) {
      EXPECT_TRUE(calls.empty()) << "no command runs outside kernel mode";
    }
    if (!c.kernel) {
      EXPECT_EQ(internetCalls, 0u);
    }
  }
}

// The quarx0 adapter leads the check to the internet question, where the callback throws. Two log
// lines from two calls show that the exception stays inside watchdogCheck and leaves nothing
// behind that blocks the next one.
TEST_F(WatchdogTest, AFaultInACheckIsLoggedAndTheNextCheckRuns) {
  setenv("QX_TUNNEL", "kernel", 1);
  setAdapters({adapter("quarx0", {"10.7.0.2"})});
  internetOK = []() -> bool { throw std::runtime_error("boom"); };
  watchdogCheck(record, kernel, internetOK, setHealth);
  watchdogCheck(record, kernel, internetOK, setHealth);
  EXPECT_EQ(log.countContaining("[WATCH] 监控 panic: boom"), 2u) << log.all();
}

TEST_F(WatchdogTest, TicksEveryFifteenSecondsOnTheInjectedClock) {
  FakeClock fc;
  Watchdog watchdog(record, fc, kernel, internetOK, setHealth);
  setenv("QX_TUNNEL", "kernel", 1);  // no adapters: each check asks sc.exe
  // Counts checks through their sc.exe call, which works because a check without adapters makes
  // exactly one.
  auto checks = [&] { return tools.callsOf("sc.exe").size(); };

  // The cycle moves next forward itself and returns the wait until then. From a start at 0 s: due
  // at 15, so 14 s leaves 1 s; at 15 s a check runs and next becomes 30. At 55 s the ticks for 30
  // and 45 are overdue, one check covers both, and next is 60, 5 s away.
  MonoTime next = fc.now() + watchInterval;
  EXPECT_EQ(watchdog.watchLoopCycle(next), std::chrono::nanoseconds(watchInterval));
  fc.advance(std::chrono::seconds(14));
  EXPECT_EQ(watchdog.watchLoopCycle(next), std::chrono::nanoseconds(std::chrono::seconds(1)));
  EXPECT_EQ(checks(), 0u);
  fc.advance(std::chrono::seconds(1));
  EXPECT_EQ(watchdog.watchLoopCycle(next), std::chrono::nanoseconds(watchInterval));
  EXPECT_EQ(checks(), 1u);
  // A late tick runs once and keeps the period's grid.
  fc.advance(std::chrono::seconds(40));
  EXPECT_EQ(watchdog.watchLoopCycle(next), std::chrono::nanoseconds(std::chrono::seconds(5)));
  EXPECT_EQ(checks(), 2u);
}

TEST_F(WatchdogTest, ThreadRunsUntilItsSignalCloses) {
  FakeClock fc;
  Watchdog watchdog(record, fc, kernel, internetOK, setHealth);
  setenv("QX_TUNNEL", "kernel", 1);
  auto checks = [&] { return tools.callsOf("sc.exe").size(); };

  // Starting on a signal that is already closed must launch nothing, yet still leave the watchdog
  // able to start below.
  StopSignal closed;
  closed.stop();
  watchdog.startWatchdog(closed);
  watchdog.waitWatchdogEnded();  // nothing started

  StopSignal stop;
  watchdog.startWatchdog(stop);
  watchdog.startWatchdog(stop);  // one loop only
  // Follows the start at once, so the first due time has to be fixed before startWatchdog returns;
  // taken later, it would lie a full period beyond this advance.
  fc.advance(watchInterval);
  // Real time bounds the wait, as the loop runs on its own thread while the fake clock stands
  // still.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (checks() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checks(), 1u);
  stop.stop();
  // Wait for the loop to end before moving the clock; a loop still running could take the 45 s
  // below as a due tick.
  watchdog.waitWatchdogEnded();
  fc.advance(watchInterval * 3);
  EXPECT_EQ(checks(), 1u) << "no check after the signal closed";
}

TEST_F(WatchdogTest, TwoWatchdogsKeepTheirOwnClocksAndThreads) {
  // Both watchdogs share the record, the tools and the callbacks, so checks() is a sum over the
  // two. Just the clocks are separate.
  FakeClock clockA, clockB;
  Watchdog first(record, clockA, kernel, internetOK, setHealth), second(record, clockB, kernel, internetOK, setHealth);
  setenv("QX_TUNNEL", "kernel", 1);
  auto checks = [&] { return tools.callsOf("sc.exe").size(); };

  MonoTime nextA = clockA.now() + watchInterval, nextB = clockB.now() + watchInterval;
  clockA.advance(watchInterval);
  EXPECT_EQ(second.watchLoopCycle(nextB), std::chrono::nanoseconds(watchInterval)) << "its clock has not moved";
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(first.watchLoopCycle(nextA), std::chrono::nanoseconds(watchInterval));
  EXPECT_EQ(checks(), 1u);

  StopSignal stop;
  first.startWatchdog(stop);
  second.startWatchdog(stop);  // a loop of its own, not the first one's
  // One tick for each loop on top of the direct check above: 1 + 2 = 3.
  clockA.advance(watchInterval);
  clockB.advance(watchInterval);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (checks() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checks(), 3u) << "each loop checked once";
  stop.stop();
  // Both loops must be over before the test ends, because stop, the clocks and the fixture they
  // use are destroyed after it.
  first.waitWatchdogEnded();
  second.waitWatchdogEnded();
}
