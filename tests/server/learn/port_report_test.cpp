#include "server/learn/port_report.h"

#include <gtest/gtest.h>

#include "server/learn/learn_test_support.h"

namespace qx::server {
namespace {

using learntest::LearnTest;
using learntest::replyOf;

// Order is numeric: 7000 comes before 27015, while comparing the keys as text would put it last.
TEST(SortedPortKeys, AscendingWithNames) {
  EXPECT_EQ(sortedPortKeys({{27016, "b"}, {7000, "a"}, {27015, "game"}}),
            (std::vector<std::string>{"7000(a)", "27015(game)", "27016(b)"}));
  EXPECT_TRUE(sortedPortKeys({}).empty());
}

TEST(ReportProcessName, Cases) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"game", "game.exe"},           {"game.exe", "game.exe"},
      {"server.bin", "server.bin"},   {"GAME.EXE", "GAME.EXE.exe"},  // the suffix test is case-sensitive
      {"x.exe.bak", "x.exe.bak.exe"}, {"", ".exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(reportProcessName(c.in), c.want) << c.in;
}

class PortReportTest : public LearnTest {};

TEST_F(PortReportTest, SendsSignedTcpReports) {
  auto sent = reportPortsToWorker(worker.client(), tunnel, {{27015, "game"}, {7777, "server.bin"}},
                                  settings.localCfgPath);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (PortNames{{27015, "game"}, {7777, "server.bin"}}));
  EXPECT_EQ(reportBodies(),
            (std::vector<std::string>{
                R"({"reports":[{"process":"server.bin","port":"tcp:7777"},{"process":"game.exe","port":"tcp:27015"}]})"}));
  expectAllSigned();
  EXPECT_TRUE(log.learnLines().empty()) << log.all();
}

TEST_F(PortReportTest, AtMostThirtyLowestPorts) {
  PortNames ports;
  for (int p = 20035; p >= 20001; --p) ports[p] = "game";
  auto sent = reportPortsToWorker(worker.client(), tunnel, ports, settings.localCfgPath);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 30u);
  EXPECT_EQ(sent->begin()->first, 20001);
  EXPECT_EQ(sent->rbegin()->first, 20030);
  auto bodies = reportBodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto reports = Json::parse(bodies[0])["reports"];
  ASSERT_EQ(reports.size(), 30u);
  EXPECT_EQ(reports[0]["port"], "tcp:20001");
  EXPECT_EQ(reports[29]["port"], "tcp:20030");
}

TEST_F(PortReportTest, ControlPlaneFailureIsLogged) {
  struct Case {
    qx::testing::FakeControlPlane::Reply reply;
    std::string logged;
  };
  std::vector<Case> cases = {
      {replyOf(500, "boom"), "[LEARN] 上报失败: Worker HTTP 500: boom"},
      {replyOf(200, R"({"ok": false, "error": "nope"})"), "[LEARN] 上报失败: Worker 拒绝: nope"},
      {replyOf(200, R"({"ok": false})"), "[LEARN] 上报失败: Worker 拒绝: 未知错误"},
  };
  for (const auto& c : cases) {
    cp.replyOnce(pathReportPorts, c.reply);
    EXPECT_FALSE(reportPortsToWorker(worker.client(), tunnel, {{27015, "game"}}, settings.localCfgPath).has_value())
        << c.logged;
    EXPECT_EQ(log.count(c.logged), 1u) << log.all();
  }
  expectAllSigned();
}

TEST_F(PortReportTest, SilentWithoutTokenPortsOrOnline) {
  EXPECT_FALSE(reportPortsToWorker(worker.client(), tunnel, {}, settings.localCfgPath).has_value());

  tunnel.setToken("");
  EXPECT_FALSE(reportPortsToWorker(worker.client(), tunnel, {{27015, "game"}}, settings.localCfgPath).has_value());
  tunnel.setToken(learntest::testToken);

  settings.localCfgPath = "local.json";
  EXPECT_FALSE(reportPortsToWorker(worker.client(), tunnel, {{27015, "game"}}, settings.localCfgPath).has_value());

  EXPECT_EQ(cp.count(pathReportPorts), 0u);
  EXPECT_TRUE(log.learnLines().empty()) << log.all();
}

}  // namespace
}  // namespace qx::server
