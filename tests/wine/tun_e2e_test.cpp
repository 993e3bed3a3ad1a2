// The Windows build's adapter packet path under Wine: qx_engine_runner.exe
// with the stand-in wintun.dll (tests/wine/fake_wintun.cpp) beside it. In a
// private "home" namespace a Linux tun adapter takes curl's packets to the
// web server of the "internet" namespace; a bridge carries them over UDP on
// loopback to the stand-in, so the Windows engine translates them, its
// listener (a socket of the same system) accepts the flow, its socks exit
// carries it to microsocks, and the replies come back the same way.
//
// Run by scripts/test-wine with QX_WIN_BIN_DIR, QX_WINE and QX_SOURCE_DIR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/json.h"
#include "engine/netns/netns_lab.h"
#include "support/test_support.h"
#include "wine/wine_paths.h"

namespace {

using qx::testing::envOr;
using qx::testing::wine;
using qx::testing::winPath;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::Json;
using qx::engine::testing::NetnsLab;
using qx::engine::testing::peersScript;
using qx::testing::copyWindowsProgram;
using qx::testing::freePort;
using qx::testing::Proc;
using qx::testing::readFile;
using qx::testing::tempDir;
using qx::testing::writeFile;

class WineTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
    binDir = envOr("QX_WIN_BIN_DIR");
    ASSERT_TRUE(fs::exists(binDir + "/qx_engine_runner.exe") && fs::exists(binDir + "/wintun.dll"))
        << "build qx_engine_runner and qx_fake_wintun with the cross build";
    lab = std::make_unique<NetnsLab>();
    ASSERT_EQ(lab->error(), "");
  }
  void TearDown() override {
    procs.clear();
    lab.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Proc& keep(std::unique_ptr<Proc> p) {
    procs.push_back(std::move(p));
    return *procs.back();
  }
  // The Windows runner under Wine, inside home; wine's own variables come from the environment.
  std::unique_ptr<Proc> runner(const std::string& exe, const std::string& doc, const std::string& stop,
                               const std::string& peer) {
    return lab->startInHome({wine(), exe, winPath(doc), winPath(stop)}, {"QX_FAKE_WINTUN_PEER=" + peer});
  }

  std::string binDir;  // the cross build's programs
  std::unique_ptr<NetnsLab> lab;
  std::string dir = tempDir();
  std::vector<std::unique_ptr<Proc>> procs;
};

TEST_F(WineTun, CurlsPacketsReachTheWindowsEngineAndItsRepliesComeBack) {
  fs::create_directories(dir + "/www");
  writeFile(dir + "/www/page.txt", "through the windows engine\n");
  writeFile(dir + "/www/big.bin", std::string(1 << 20, 'w'));
  const int httpPort = freePort(), socksPort = freePort(), bridgePort = freePort();
  auto& web = keep(lab->startInInternet({"python3", "-u", "-m", "http.server", "--bind", NetnsLab::kServer,
                                         std::to_string(httpPort), "--directory", dir + "/www"}));
  ASSERT_TRUE(web.waitFor("Serving HTTP", 15s)) << web.output();
  auto& socks = keep(lab->startInInternet({"sh", "-c",
                                           "exec microsocks -i " + std::string(NetnsLab::kInfra) + " -p " +
                                               std::to_string(socksPort) + " 2>&1"}));
  // The Linux side: the adapter Wine sees by name, with a route for the web server only.
  const std::string adapter = "qxwt" + std::to_string(httpPort % 10000);
  auto& bridge = keep(lab->startInHome({"python3", "-u", peersScript(), "tun-bridge", adapter, "172.19.0.1/30", "1400",
                                        std::string(NetnsLab::kServer) + "/32", std::to_string(bridgePort)}));
  ASSERT_TRUE(bridge.waitFor("listening", 15s)) << bridge.output();

  Json doc = {
      {"log", {{"level", "debug"}, {"output", winPath(dir + "/engine.log")}}},
      {"inbounds", Json::array({{{"type", "tun"},
                                 {"tag", "ga-tun"},
                                 {"interface_name", adapter},
                                 {"address", {"172.19.0.1/30"}},
                                 {"mtu", 1400},
                                 {"stack", "system"}}})},
      {"outbounds",
       Json::array({{{"type", "socks"}, {"tag", "socks-exit"}, {"server", NetnsLab::kInfra}, {"server_port", socksPort}}})},
      {"route", {{"rules", Json::array({{{"action", "sniff"}}})}, {"final", "socks-exit"}}},
  };
  writeFile(dir + "/doc.json", doc.dump());
  auto eng = runner(binDir + "/qx_engine_runner.exe", dir + "/doc.json", dir + "/stop",
                    "127.0.0.1:" + std::to_string(bridgePort));
  ASSERT_TRUE(eng->waitFor("ready", 90s)) << eng->output() << readFile(dir + "/engine.log");

  auto page = lab->inHome({"curl", "-s", "--max-time", "30",
                           "http://" + std::string(NetnsLab::kServer) + ":" + std::to_string(httpPort) + "/page.txt"});
  EXPECT_EQ(page.output, "through the windows engine\n") << readFile(dir + "/engine.log");
  auto big = lab->inHome({"sh", "-c",
                          "curl -s --max-time 60 http://" + std::string(NetnsLab::kServer) + ":" +
                              std::to_string(httpPort) + "/big.bin | wc -c"});
  EXPECT_EQ(big.output, std::to_string(1 << 20) + "\n");
  EXPECT_NE(socks.output().find(std::string("connected to ") + NetnsLab::kServer), std::string::npos) << socks.output();

  writeFile(dir + "/stop", "");
  EXPECT_EQ(eng->waitExit(60s), 0) << eng->output();
  std::string log = readFile(dir + "/engine.log");
  EXPECT_NE(log.find("inbound/tun[ga-tun]: adapter \"" + adapter + "\" is up"), std::string::npos) << log;
  EXPECT_NE(log.find("tcp 172.19.0.1:"), std::string::npos) << "the flow came in through the adapter: " << log;
}

TEST_F(WineTun, AMissingWintunLibrarySaysWhereToPutIt) {
  // The runner alone in a folder: the start fails naming that folder.
  const std::string alone = dir + "/alone";
  fs::create_directories(alone);
  copyWindowsProgram(binDir + "/qx_engine_runner.exe", alone, {"wintun.dll"});
  Json doc = {{"inbounds", Json::array({{{"type", "tun"},
                                         {"tag", "ga-tun"},
                                         {"interface_name", "qxnowintun"},
                                         {"address", {"172.19.0.1/30"}}}})}};
  writeFile(dir + "/doc.json", doc.dump());
  auto eng = runner(alone + "/qx_engine_runner.exe", dir + "/doc.json", dir + "/stop", "127.0.0.1:9");
  EXPECT_EQ(eng->waitExit(90s), 1);
  std::string out = eng->output();
  EXPECT_NE(out.find("inbound/tun[ga-tun]: tun qxnowintun: wintun.dll is missing: put wintun.dll"), std::string::npos)
      << out;
  EXPECT_NE(out.find(winPath(alone)), std::string::npos) << "names the program's folder: " << out;
}

}  // namespace
