// A whole kernel-mode session over the control API: the tunnel is installed
// with stand-in tools, the games leave through "wg-out" bound to its
// adapter, and the stop removes everything the start created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "corepkg/corepkg.h"
#include "kernel_fixture.h"
#include "server/config/channels.h"
#include "server/controlplane/tunnel_params.h"
#include "server/session/session_fixture.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;
using qx::server::kerneltest::FakeTools;

namespace {

class KernelSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    tools.emplace();
    tools->healthyMachine();
    sessionKernel = kernelTunnelOf(kernel);
    setenv("QX_TUNNEL", "kernel", 1);
    std::filesystem::create_directories(dir + "/tmp");
    const char* tmp = std::getenv("TMPDIR");
    savedTmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    // A fresh health record that found the wg channel up: the start chooses it.
    sessionHealth.currentHealth = [] { return healthSnapshot{.OK = true, .Probed = "wg"}; };
    buildSession();
    // The documents the core was started with.
    savedVerify = core->package().verifyHooks().Func;
    core->package().verifyHooks().Func = [this](const std::string& doc) {
      {
        std::lock_guard<std::mutex> l(docsMu);
        docs.push_back(doc);
      }
      return savedVerify ? savedVerify(doc) : std::make_pair(true, std::string());
    };
  }
  void TearDown() override {
    core->package().verifyHooks().Func = savedVerify;
    if (savedTmp) setenv("TMPDIR", savedTmp->c_str(), 1);
    else unsetenv("TMPDIR");
    tools.reset();
    SessionTest::TearDown();
  }
  Json lastDocument() {
    std::lock_guard<std::mutex> l(docsMu);
    if (docs.empty()) return nullptr;
    return Json::parse(docs.back());
  }

  std::optional<FakeTools> tools;
  KernelTunnel kernel{runHidden, settings, platform::enumerateAdapters};
  std::optional<std::string> savedTmp;
  std::function<std::pair<bool, std::string>(const std::string&)> savedVerify;
  std::mutex docsMu;
  std::vector<std::string> docs;
};

// Returns null when no outbound has the tag, so a comparison with an expected object fails without
// throwing. The document must have an "outbounds" key, because the const index operator does not
// create one.
Json outboundTagged(const Json& doc, const std::string& tag) {
  for (const auto& o : doc["outbounds"])
    if (o.value("tag", "") == tag) return o;
  return nullptr;
}

// The first rule whose process_name list holds the process decides, as later rules are not looked
// at. A process_name given as a plain string is skipped, and an empty result means no match or a
// matching rule without an outbound.
std::string ruleOutboundFor(const Json& doc, const std::string& process) {
  for (const auto& r : doc["route"]["rules"]) {
    auto it = r.find("process_name");
    if (it != r.end() && it->is_array())
      for (const auto& p : *it)
        if (p == process) return r.value("outbound", "");
  }
  return "";
}

}  // namespace

TEST_F(KernelSessionTest, GamesLeaveThroughTheTunnelAdapterAndStopRemovesEverything) {
  controlPlaneWithGames();
  controlPlaneRegisters();
  const std::string conf = dir + "/wg/quarx0.conf";

  Json started = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(started["success"], true) << started.dump() << log.all();
  EXPECT_TRUE(log.has("[WG] 内核态隧道已安装: quarx0 -> 127.0.0.1:51820 (ip 127.0.0.1, 主机路由=true)")) << log.all();
  EXPECT_TRUE(log.has("[WG] 内核态隧道就绪, 游戏流量走 wg-out (bind quarx0)")) << log.all();
  EXPECT_EQ(log.countContaining("[WG] 隧道就绪:"), 0u) << "no user-space endpoint is built";

  Json st = status();
  EXPECT_EQ(st["chan_mode"], "wg");
  EXPECT_EQ(st["wg_ready"], true);
  EXPECT_EQ(wgOutboundTag(kernelTunnelViewOf(kernel)), "wg-out");

  Json doc = lastDocument();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(corepkg::Fingerprint(doc.dump()), core->package().FingerprintNow())
      << "the captured document is the running one";
  EXPECT_EQ(outboundTagged(doc, "wg-out"), (Json{{"type", "direct"}, {"tag", "wg-out"}, {"bind_interface", "quarx0"}}));
  EXPECT_EQ(ruleOutboundFor(doc, "game.exe"), "wg-out") << doc["route"].dump();
  EXPECT_EQ(doc["route"]["final"], "wg-out");

  struct stat st0 {};
  ASSERT_EQ(stat(conf.c_str(), &st0), 0);
  EXPECT_EQ(st0.st_mode & 0777, 0600u);
  EXPECT_EQ(tools->callsOf("route.exe add"),
            (std::vector<std::string>{"route.exe add 127.0.0.1 mask 255.255.255.255 10.0.0.1 metric 5"}));

  tools->clearCalls();
  Json stopped = post("/api/stop", Json::object());
  EXPECT_EQ(stopped,
            Json::parse(R"({"success": true, "results": {"sing-box": {"success": true, "message": "内核已停止"}}})"));
  EXPECT_EQ(tools->callsOf("wireguard.exe"), (std::vector<std::string>{"wireguard.exe /uninstalltunnels quarx0"}));
  EXPECT_EQ(tools->callsOf("route.exe delete 127.0.0.1"),
            (std::vector<std::string>{"route.exe delete 127.0.0.1 mask 255.255.255.255"}));
  EXPECT_FALSE(std::filesystem::exists(conf)) << "the key file is gone";
  EXPECT_EQ(kernel.kernelTunnelIface(), "");
  EXPECT_EQ(wgOutboundTag(kernelTunnelViewOf(kernel)), "wg-ep");
  EXPECT_TRUE(log.has("[WG] 内核态隧道已卸载"));
}
