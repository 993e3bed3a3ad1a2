#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx::server;
using namespace std::chrono_literals;
using qx::testing::readFile;
using qx::testing::tempDir;
using qx::testing::writeFile;

TEST(RunHidden, CollectsBothStreamsAndExitStatus) {
  auto ok = runHidden(5s, "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto failed = runHidden(5s, "sh", {"-c", "echo partial; exit 3"});
  EXPECT_EQ(failed.err.message(), "exit status 3");
  EXPECT_EQ(failed.output, "partial\n");
}

TEST(RunHidden, KillsAtTheLimitAndKeepsPartialOutput) {
  auto start = std::chrono::steady_clock::now();
  // The script's own child (sleep) must die too, or the output pipe stays open.
  auto r = runHidden(300ms, "sh", {"-c", "echo started; sleep 30; echo never"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.err.message(), "超时 300ms: sh");
  EXPECT_EQ(r.output, "started\n");
  // 10 s lies between the 300 ms limit and the 30 s sleep: a slow machine still passes, waiting
  // for the sleep does not.
  EXPECT_LT(took, 10s);
}

TEST(RunHidden, MissingProgram) {
  auto r = runHidden(5s, "qx-no-such-tool", {});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("qx-no-such-tool"), std::string::npos);
  EXPECT_TRUE(r.output.empty());
}

namespace {
// Fake netsh and route.exe first on PATH, recording their arguments.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    oldPath = std::getenv("PATH");
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    log.emplace(dir);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    log.reset();
    std::filesystem::remove_all(dir);
  }
  void tool(const std::string& name, int status) {
    writeFile(dir + "/" + name,
              "#!/bin/sh\necho \"" + name + " $*\" >> \"" + dir + "/calls\"\nexit " + std::to_string(status) + "\n",
              true);
  }
  std::string dir, oldPath;
  std::optional<qx::testing::BackendLog> log;
};
}  // namespace

TEST_F(FakeTools, CleanupStaleTunRunsTheThreeCommands) {
  struct Case {
    int netshStatus;
    bool want;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/calls");
    tool("netsh", c.netshStatus);
    tool("route.exe", 1);  // a missing route is normal
    size_t before = logLines().size();
    EXPECT_EQ(cleanupStaleTun(runHidden), c.want);
    EXPECT_EQ(readFile(dir + "/calls"),
              "netsh interface set interface name=ga-tun admin=disabled\n"
              "route.exe delete 172.19.0.0 mask 255.255.255.252 172.19.0.1\n"
              "route.exe delete 0.0.0.0 mask 0.0.0.0 172.19.0.1 metric 0\n");
    auto lines = logLines();
    bool logged = lines.size() > before &&
                  lines.back().find("[SB] 残留 TUN 已停用 (禁用 ga-tun + 清 172.19.0.0 路由)") != std::string::npos;
    EXPECT_EQ(logged, c.want);
  }
}

TEST_F(FakeTools, CleanupWithoutToolsReportsFalse) {
  setenv("PATH", dir.c_str(), 1);  // nothing there
  EXPECT_FALSE(cleanupStaleTun(runHidden));
}
