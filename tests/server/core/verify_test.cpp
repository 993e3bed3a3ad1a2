#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/json.h"
#include "platform/net.h"
#include "server/core/verify.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::testing;

// A tun inbound counts once its interface_name is a non-empty string; entries that are not
// objects, other types and unusable names are passed over. In the fourth row 1, "tun" and the
// entry named 7 are skipped, which leaves "y". When nothing is left, or inbounds is not an array,
// the result is ga-tun.
TEST(TunIfaceName, FirstNamedTunInbound) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"inbounds":[{"type":"tun"}]})", "ga-tun"},
      {R"({"inbounds":[{"type":"tun"},{"type":"tun","interface_name":"x"}]})", "x"},
      {R"({"inbounds":[{"type":"mixed","interface_name":"m"},{"type":"tun","interface_name":""}]})", "ga-tun"},
      {R"({"inbounds":[1,"tun",{"type":"tun","interface_name":7},{"type":"tun","interface_name":"y"}]})", "y"},
      {R"({"inbounds":{"type":"tun"}})", "ga-tun"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunIfaceNameFrom(parseJSON(c.doc).value), c.want) << c.doc;
}

namespace {
// A fake netsh first on PATH that prints a recorded output and exits with a status.
class FakeNetsh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    oldPath = std::getenv("PATH");
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  void netsh(const std::string& output, int status) {
    writeFile(dir + "/out", output);
    writeFile(dir + "/netsh",
              "#!/bin/sh\necho \"$*\" >> '" + dir + "/args'\ncat '" + dir + "/out'\nexit " + std::to_string(status) + "\n",
              true);
  }
  std::string dir, oldPath;
};
}  // namespace

TEST_F(FakeNetsh, AdapterStatesFromRecordedOutputs) {
  const std::string enabled =
      "\nga-tun\n   Type:                 Dedicated\n   Administrative state: Enabled\n   Connect state:        Connected\n";
  const std::string disabled =
      "\nga-tun\n   Type:                 Dedicated\n   Administrative state: Disabled\n   Connect state:        Disconnected\n";
  // A non-zero exit status decides by itself, as in the last row. With status 0 the adapter name
  // must be in the output before a state counts: the third row says Enabled, but for another
  // adapter.
  struct Case {
    std::string output;
    int status;
    bool up;
    std::string why;
  } cases[] = {
      {enabled, 0, true, ""},
      {disabled, 0, false, "网卡存在但处于 Disabled 状态(上一次异常退出的残留)"},
      {"\nother\n   Administrative state: Enabled\n", 0, false, "netsh 输出里找不到该网卡名"},
      {"The interface name is not registered with the router.\n", 1, false, "netsh 查询失败或网卡尚不存在"},
  };
  for (const auto& c : cases) {
    netsh(c.output, c.status);
    auto [up, why] = tunInterfaceUpNetsh("ga-tun");
    EXPECT_EQ(up, c.up) << c.output;
    EXPECT_EQ(why, c.why);
  }
  // Calls are appended in order, so the first 36 characters are the arguments of the first call,
  // joined by spaces.
  EXPECT_EQ(readFile(dir + "/args").substr(0, 36), "interface show interface name=ga-tun");
  EXPECT_EQ(tunInterfaceUpNetsh("").second, "网卡名为空");
}

TEST(AdapterCheck, LinuxAsksTheSystemAndNeverRunsNetsh) {
  // Where the platform layer answers (Linux), a netsh on the path is never run.
  std::string dir = tempDir();
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Running this script would leave the file ran behind, and its absence is checked at the end. It
  // would also report success, so a wrong call would not show in the results for lo.
  writeFile(dir + "/netsh", "#!/bin/sh\ntouch '" + dir + "/ran'\necho Enabled ga-tun\n", true);
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  auto [up, why] = tunInterfaceUp("lo");
  EXPECT_TRUE(up) << why;
  auto missing = tunInterfaceUp("qxnone0");
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second, "系统里没有该网卡");
  EXPECT_EQ(tunInterfaceUp("").second, "网卡名为空");
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
  std::filesystem::remove_all(dir);
}

TEST_F(FakeNetsh, MissingNetshAndWaitReturnsTheLastReason) {
  setenv("PATH", dir.c_str(), 1);  // no netsh at all
  EXPECT_EQ(tunInterfaceUpNetsh("ga-tun").second, "netsh 查询失败或网卡尚不存在");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(waitTunUp("qxnone1", std::chrono::milliseconds(250), systemClock()), "系统里没有该网卡");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250)) << "it keeps trying until the limit";
}

namespace {
// Ten seconds later at every reading, and counts them.
class SteppingClock final : public Clock {
 public:
  MonoTime now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return MonoTime{} + std::chrono::seconds(10) * readings_++;
  }
  WallTime wallNow() const override { return WallTime{}; }
  int readings() const {
    std::lock_guard<std::mutex> l(mu_);
    return readings_;
  }

 private:
  mutable std::mutex mu_;
  mutable int readings_ = 0;
};
}  // namespace

TEST_F(FakeNetsh, TheWaitsDeadlineIsReadFromItsClock) {
  setenv("PATH", dir.c_str(), 1);
  SteppingClock clock;
  // The deadline is 60 s after the first reading; the attempts read 10 s, 20 s, ... 70 s.
  EXPECT_EQ(waitTunUp("qxnone1", std::chrono::seconds(60), clock), "系统里没有该网卡");
  EXPECT_EQ(clock.readings(), 8);
}

namespace {
// The core control API as verification sees it: answering, refusing, hanging.
class FakeClashAPI : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) {
      server->stop();
      thread.join();
    }
    unsetenv("QX_CLASH_API");
  }
  void serve(std::function<void(httplib::Response&)> reply) {
    server = std::make_unique<httplib::Server>();
    server->Get("/version", [reply](const httplib::Request&, httplib::Response& res) { reply(res); });
    int port = serveInBackground(*server, thread);
    setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};
}  // namespace

TEST_F(FakeClashAPI, AnyHttpStatusIsAnAnswer) {
  serve([](httplib::Response& res) { res.status = 404; });
  EXPECT_EQ(clashCheck(), std::make_pair(true, std::string()));
  EXPECT_EQ(verifyCoreAfterStart(R"({"inbounds":[{"type":"mixed"}]})", RunMode::Split, systemClock()),
            std::make_pair(true, std::string()));
}

TEST_F(FakeClashAPI, RefusedHangingAndExplained) {
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  auto [ok, why] = clashCheck();
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "9090 端口没有监听 (内核的 HTTP 控制面没起来)");
  EXPECT_EQ(verifyCoreAfterStart(R"({"inbounds":[]})", RunMode::Split, systemClock()).second,
            "内核启动后 clash_api 没有应答(9090 端口没有监听 (内核的 HTTP 控制面没起来)) —— 此时若系统代理指向 2080, "
            "走代理的流量会全部失败");

  serve([](httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.status = 200;
  });
  EXPECT_EQ(clashCheck().second, "9090 端口接了连接, 但内核不回话 (内核卡死, 或代理环境把请求绕走了)");
}

TEST_F(FakeClashAPI, FullModeWithoutTunFailsWithoutAnyRequest) {
  setenv("QX_CLASH_API", "127.0.0.1:1", 1);
  auto [ok, why] = verifyCoreAfterStart(R"({"inbounds":[{"type":"mixed","tag":"mixed-in"}]})", RunMode::Full,
                                        systemClock());
  EXPECT_FALSE(ok);
  EXPECT_EQ(why.rfind("本次启动应当使用 TUN 模式, 但实际下发的配置里没有 tun 入站", 0), 0u);
  EXPECT_EQ(verifyCoreAfterStart("not json", RunMode::Full, systemClock()),
            std::make_pair(true, std::string("无法解析配置, 只能确认进程存活")));
}

// The error code counts beside the failure kind: Other with 10061 reads like Refused, Other with
// 10051 reads like Unreachable, and Other with 0 gets the general text. The "e" in the wanted
// strings is the message of the wrapped error.
TEST(ClashErrWhy, ReasonTable) {
  struct Case {
    HttpFailure failure;
    int code;
    std::string want;
  } cases[] = {
      {HttpFailure::Timeout, 0, "9090 端口接了连接, 但内核不回话 (内核卡死, 或代理环境把请求绕走了)"},
      {HttpFailure::Refused, ECONNREFUSED, "9090 端口没有监听 (内核的 HTTP 控制面没起来)"},
      {HttpFailure::Other, 10061, "9090 端口没有监听 (内核的 HTTP 控制面没起来)"},
      {HttpFailure::Unreachable, EHOSTUNREACH, "127.0.0.1 不可达 (e)"},
      {HttpFailure::Other, 10051, "127.0.0.1 不可达 (e)"},
      {HttpFailure::Other, 0, "9090 请求失败: e"},
  };
  for (const auto& c : cases) {
    HttpResult r;
    r.failure = c.failure;
    // The code sits under a wrapper: the tests look through the chain.
    r.err = errorf("%w", Error::withCode("e", c.code));
    EXPECT_EQ(clashErrWhy(r), c.want);
  }
}
