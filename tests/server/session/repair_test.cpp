// The network repair and the WireGuard tool operations, with a recorded tool runner.
#include <gtest/gtest.h>

#include <map>

#include "session_fixture.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;

namespace {

// Answers wg runs from a script keyed by the joined arguments; records every run.
class FakeWg {
 public:
  // Keyed by program and arguments joined with single spaces, such as "wg show interfaces". A line
  // without an entry gets the "executable file not found" error, so leaving a reply out is how a
  // test makes a run fail.
  std::map<std::string, ToolOutput> replies;
  std::vector<std::string> runs;
  // The returned function holds a pointer to this object, so the FakeWg must outlive whatever
  // keeps the runner. Runs are recorded before the lookup, failed ones included, and each wg run
  // is checked for the 5 second limit.
  cmdFunc runner() {
    return [this](std::chrono::milliseconds limit, const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      runs.push_back(line);
      if (program == "wg") {
        EXPECT_EQ(limit, std::chrono::milliseconds(5000)) << line;
        auto it = replies.find(line);
        if (it != replies.end()) return it->second;
      }
      return ToolOutput{"", Error::make("exec: \"" + program + "\": executable file not found")};
    };
  }
};

// Builds a Session from parts whose core is not started. The order of the members matters: they
// are constructed from top to bottom and hold references to earlier ones, so wg comes first and
// session last, and destruction runs the other way.
class RepairTest : public ::testing::Test {
 protected:
  FakeWg wg;
  LogCapture log;
  TunnelState tunnel;
  HealthRecorder health;
  // A session whose core never started.
  CoreHost core{wg.runner(), [] {}, systemClock()};
  ProcessSettings settings;
  WorkerClient worker;
  PortLearner learner{tunnel, worker, wg.runner(), [this] { return core.coreUp(); }, systemClock(), settings};
  BackgroundTasks tasks;
  BridgeChild bridge;
  ChannelParams channelParams;
  WarpState warp;
  ChannelPreference pref{[this] { return bridge.kq1BridgeAlive(); }, channelParams, warp};
  DeviceKeyStore deviceKey;
  Session session{tunnel,
                  settings,
                  isAdminImpl,
                  wg.runner(),
                  learner,
                  noKernelTunnel(),
                  core,
                  tasks,
                  health.view(),
                  noSwitchLoop(),
                  bridge,
                  pref,
                  ControlPlaneStores{deviceKey, worker, channelParams, warp},
                  [] { return std::string(); }};
};

}  // namespace

// No reply is scripted, so even the version query fails. The repair must then leave wg alone, yet
// still clear the tunnel record, mark the user's stop and write a health record.
TEST_F(RepairTest, WithoutTheToolNothingElseRuns) {
  {
    std::lock_guard<std::mutex> l(tunnel.mu);
    // Filled in by hand as if a session were running, so that the empty values checked later show
    // a real reset and not the initial state.
    tunnel.chanMode = "wg";
    tunnel.runningMD = "full";
    tunnel.setWGLocked(true, "");
  }
  Json r = session.handleRepair(Json::object());
  EXPECT_EQ(r, Json::parse(R"({"success": true, "message": "网络已修复", "details":
    {"wg_installed": false, "interfaces_removed": 0, "tun_cleaned": false, "core_stopped": false}})"));
  // The repair may run other programs through the same runner; the prefix filter keeps the wg runs
  // for the exact comparison.
  std::vector<std::string> wgRuns;
  for (const auto& run : wg.runs)
    if (run.rfind("wg ", 0) == 0) wgRuns.push_back(run);
  EXPECT_EQ(wgRuns, (std::vector<std::string>{"wg --version"}));
  EXPECT_EQ(log.countContaining("handleRepair"), 0u) << "no core stop is logged while none runs";
  auto snap = tunnel.snapshot();
  EXPECT_EQ(snap.chanMode, "");
  EXPECT_EQ(snap.runningMD, "");
  EXPECT_FALSE(snap.wgReady);
  EXPECT_EQ(snap.wgErr, "已手动修复网络");
  EXPECT_TRUE(tunnel.isStoppedByUser());
  EXPECT_EQ(health.last().State, "down");
  EXPECT_EQ(health.last().Reason, "已执行网络修复, 隧道未运行, 游戏流量当前直连。");
  EXPECT_TRUE(log.has("[REPAIR] 清理完成: 接口 0 个, TUN 已停用=false, 内核已停=false")) << log.all();
}

// All four set runs fail here: one by its scripted error, the other three for want of an entry.
// Both interfaces are still counted, and a failure on the first does not keep the sweep from the
// second.
TEST_F(RepairTest, TwoInterfacesAreNeutralisedWhateverTheSetRunsSay) {
  wg.replies["wg --version"] = {"wireguard-tools v1.0.20210914", {}};
  wg.replies["wg show interfaces"] = {"quarx0\twg1\n", {}};
  wg.replies["wg set quarx0 listen-port 0"] = {"", Error::make("exit status 1")};
  Json details = wgCleanupAll(wg.runner());
  EXPECT_EQ(details, Json::parse(R"({"wg_installed": true, "interfaces_removed": 2})"));
  EXPECT_EQ(wg.runs, (std::vector<std::string>{"wg --version", "wg show interfaces", "wg set quarx0 listen-port 0",
                                               "wg set quarx0 private-key none", "wg set wg1 listen-port 0",
                                               "wg set wg1 private-key none"}));
}

TEST_F(RepairTest, FailedInterfaceListStopsTheSweep) {
  wg.replies["wg --version"] = {"wireguard-tools", {}};
  EXPECT_EQ(wgCleanupAll(wg.runner()), Json::parse(R"({"wg_installed": true, "interfaces_removed": 0})"));
  // The version query and the failed list make 2 runs, so no set was attempted.
  EXPECT_EQ(wg.runs.size(), 2u);
}

// The first number and its unit decide, and the rest is dropped: "2 hours, 5 minutes" gives 2 *
// 3600 = 7200, "1 minute, 30 seconds" gives 60. "Now" holds no number, so the next handshake line
// is used. A number too large for the result counts as not found, as does output from a run that
// failed.
TEST_F(RepairTest, HandshakeAgeReadsTheFirstNumberAndUnit) {
  struct Case {
    std::string output;
    bool fails;
    long long seconds;
    bool found;
  };
  std::vector<Case> cases = {
      {"peer: X\n  latest handshake: 2 hours, 5 minutes ago\n", false, 7200, true},
      {"  latest handshake: 45 seconds ago\n", false, 45, true},
      {"  Latest Handshake: 1 minute, 30 seconds ago\n", false, 60, true},
      {"  latest handshake: 3 days ago\n", false, 259200, true},
      {"  latest handshake: Now\n  latest handshake: 7 seconds ago\n", false, 7, true},
      {"interface: wg0\n  listening port: 51820\n", false, 0, false},
      {"  latest handshake: 99999999999999999999999 seconds ago\n", false, 0, false},
      {"  latest handshake: 5 seconds ago\n", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    wg.replies["wg show"] = {c.output, c.fails ? Error::make("exit status 1") : Error{}};
    auto [seconds, found] = wgHandshakeAge(wg.runner());
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(found, c.found);
  }
}
