#include <gtest/gtest.h>

#include <optional>

#include "corepkg/corepkg.h"
#include "server/core/core_host.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;

namespace {
// Points at the running fixture's seen list, because RecordingCore and the captureless runner
// lambda cannot reach the fixture themselves. SetUp sets it before either can run.
std::vector<std::string>* events;

class RecordingCore final : public corepkg::Core {
 public:
  Error Start() override { return {}; }
  Error Close() override {
    events->push_back("close");
    return {};
  }
};

class CoreHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events = &seen;
    dir = qx::testing::tempDir();
    log.emplace(dir);
    core.emplace(
        tools, [this] { ++generations; }, systemClock());
    core->package().verifyHooks().Func = nullptr;  // recorded instances have nothing to verify
    core->package().setBuilder([this](const std::string& doc,
                                      std::shared_ptr<corepkg::RunContext>) -> Result<std::unique_ptr<corepkg::Core>> {
      if (doc.find("bad") != std::string::npos) return Error::make("unknown inbound type: bad");
      return std::unique_ptr<corepkg::Core>(std::make_unique<RecordingCore>());
    });
  }
  void TearDown() override {
    core.reset();
    log.reset();
  }
  std::string lastLine() { return logLines().back().substr(20); }
  std::optional<CoreHost> core;
  std::vector<std::string> seen;
  std::string dir;
  std::optional<qx::testing::BackendLog> log;
  // The adapter tools record their runs among the events.
  cmdFunc tools = [](std::chrono::milliseconds, const std::string& program, const std::vector<std::string>& args) {
    events->push_back(program + " " + args[0]);
    return ToolOutput{"", Error::make("exit status 1")};
  };
  int generations = 0;
};
}  // namespace

TEST_F(CoreHostTest, StartReuseAndStop) {
  const std::string doc = R"({"outbounds":[]})";
  auto [ok, err] = core->coreStart(doc, RunMode::Split);
  ASSERT_TRUE(ok) << err;
  EXPECT_TRUE(core->coreUp());
  EXPECT_EQ(lastLine(), "[SB] 内核已启动 (配置指纹 " + corepkg::Fingerprint(doc) + ")");
  EXPECT_EQ(generations, 1);

  // Reuse still logs the start and opens a new generation.
  ASSERT_TRUE(core->coreStart(doc, RunMode::Split).first);
  EXPECT_EQ(lastLine(), "[SB] 内核已启动 (配置指纹 " + corepkg::Fingerprint(doc) + ")");
  EXPECT_EQ(generations, 2);

  Json reply = core->coreStop("stopServices");
  EXPECT_EQ(reply, Json({{"success", true}, {"message", "内核已停止"}}));
  EXPECT_FALSE(core->coreUp());
  auto lines = logLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("[SB] 内核已停止 <- stopServices") != std::string::npos;
                         }),
            lines.end());
  // The adapter is cleaned up before the core closes.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "netsh interface");
  EXPECT_EQ(seen.back(), "close");
  EXPECT_EQ(core->package().FingerprintNow(), "");
}

TEST_F(CoreHostTest, FailureAndUnknownCaller) {
  auto [ok, err] = core->coreStart(R"({"inbounds":[{"type":"bad"}]})", RunMode::Split);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "unknown inbound type: bad");
  EXPECT_FALSE(core->coreUp());
  EXPECT_EQ(lastLine(), "[SB] 内核启动失败: unknown inbound type: bad");
  EXPECT_EQ(generations, 0);
  core->coreStop("");
  auto lines = logLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("[SB] 内核已停止 <- 未知调用方(栈里没有本包函数, 请检查是否有接口或回调直接调用)") !=
                                  std::string::npos;
                         }),
            lines.end());
}

TEST_F(CoreHostTest, CoreWarningsBecomeCoreLogLines) {
  CoreHost host(
      tools, [] {}, systemClock());
  host.package().logHooks().Warn("something odd");
  EXPECT_EQ(lastLine(), "[CORE] something odd");
  EXPECT_TRUE(static_cast<bool>(host.package().verifyHooks().Func));
}
