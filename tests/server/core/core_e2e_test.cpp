#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>

#include "corepkg/corepkg.h"
#include "server/core/core_host.h"
#include "server/core/verify.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "support/backend_log.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::testing;

namespace {
// The backend starting our embedded core for real: listeners, verification
// against its control API, traffic through its mixed inbound.
class CoreEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    origin.Get("/hello",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("hi there", "text/plain"); });
    originPort = serveInBackground(origin, originThread);
    dir = tempDir();
    log.emplace(dir);
    core.emplace(
        tools, [] {}, systemClock());
  }
  void TearDown() override {
    core.reset();
    unsetenv("QX_CLASH_API");
    origin.stop();
    originThread.join();
    log.reset();
  }
  std::string document(int mixedPort, int apiPort) {
    return R"({"log":{"level":"warn","output":")" + dir + R"(/qx-core.log"},
      "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" +
           std::to_string(mixedPort) + R"(}],
      "outbounds":[{"type":"direct","tag":"direct"}],
      "route":{"rules":[{"inbound":["mixed-in"],"outbound":"direct"}],"final":"direct"},
      "experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
           std::to_string(apiPort) + R"("}}})";
  }
  httplib::Server origin;
  std::thread originThread;
  int originPort = 0;
  std::string dir;
  std::optional<qx::testing::BackendLog> log;
  cmdFunc tools = [](std::chrono::milliseconds, const std::string&, const std::vector<std::string>&) {
    return ToolOutput{"", Error::make("exit status 1")};  // no adapter tools here
  };
  std::optional<CoreHost> core;
};
}  // namespace

TEST_F(CoreEndToEnd, StartsVerifiesCarriesTrafficAndStops) {
  int mixed = freePort(), api = freePort();
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(api)).c_str(), 1);
  std::string doc = document(mixed, api);
  auto [ok, err] = core->coreStart(doc, RunMode::Split);
  ASSERT_TRUE(ok) << err;
  EXPECT_TRUE(core->coreUp());

  auto r = runProgram("curl", {"-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(mixed),
                               "http://127.0.0.1:" + std::to_string(originPort) + "/hello"});
  EXPECT_EQ(r.output, "hi there");
  // The same document again reuses the running instance.
  std::string fp = core->package().FingerprintNow();
  ASSERT_TRUE(core->coreStart(doc, RunMode::Split).first);
  EXPECT_EQ(core->package().FingerprintNow(), fp);

  core->coreStop("stopServices");
  EXPECT_FALSE(core->coreUp());
  EXPECT_FALSE(waitListening(mixed, std::chrono::milliseconds(300))) << "the inbound is closed";
}

TEST_F(CoreEndToEnd, UnansweredControlAPIFailsTheStartAndFreesThePorts) {
  int mixed = freePort(), api = freePort();
  // Verification asks a different address than the one the core serves.
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  auto [ok, err] = core->coreStart(document(mixed, api), RunMode::Split);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err,
            "内核启动后自检未通过: 内核启动后 clash_api 没有应答(9090 端口没有监听 (内核的 HTTP 控制面没起来)) —— "
            "此时若系统代理指向 2080, 走代理的流量会全部失败");
  EXPECT_FALSE(core->coreUp());
  EXPECT_FALSE(waitListening(mixed, std::chrono::milliseconds(300)));
}

TEST_F(CoreEndToEnd, InvalidDocumentNamesTheProblem) {
  auto [ok, err] = core->coreStart(R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"wg-ep"}})",
                                   RunMode::Split);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("wg-ep"), std::string::npos) << err;
}

TEST_F(CoreEndToEnd, TwoHostsRunTheirOwnCoreAndExpectTheirOwnMode) {
  int mixed = freePort(), api = freePort();
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(api)).c_str(), 1);
  ASSERT_TRUE(core->coreStart(document(mixed, api), RunMode::Split).first);

  CoreHost other(
      tools, [] {}, systemClock());
  EXPECT_FALSE(other.coreUp());
  EXPECT_EQ(other.package().FingerprintNow(), "");
  // A full start without a capture adapter fails its own verification only.
  auto [ok, err] = other.coreStart(document(freePort(), freePort()), RunMode::Full);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("本次启动应当使用 TUN 模式"), std::string::npos) << err;
  EXPECT_EQ(other.modeExpected(), RunMode::Full);
  EXPECT_EQ(core->modeExpected(), RunMode::Split);
  EXPECT_TRUE(core->coreUp());
  EXPECT_TRUE(waitListening(mixed, std::chrono::milliseconds(300))) << "the first host's core still serves";

  other.coreStop("stopServices");
  EXPECT_TRUE(core->coreUp());
  EXPECT_TRUE(waitListening(mixed, std::chrono::milliseconds(300)));
  core->coreStop("stopServices");
  EXPECT_FALSE(waitListening(mixed, std::chrono::milliseconds(300)));
}
