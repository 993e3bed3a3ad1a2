// A full-mode session started through the control API (offline mode) takes
// the machine's traffic: curl in the test's own network namespace reaches a
// server in an "internet" namespace through the adapter and the core, the
// core lists the flow, and the stop leaves the routing as it found it.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/netns/netns_lab.h"
#include "session_fixture.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;
using namespace qx::testing;
using qx::engine::testing::NetnsLab;

TEST_F(SessionTest, FullModeSessionCarriesTheMachinesTraffic) {
  if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsLab lab(/*homeIsThisProcess=*/true);
  ASSERT_EQ(lab.error(), "");
  const std::string before = lab.homeRouting();

  std::filesystem::create_directories(dir + "/www");
  writeFile(dir + "/www/page.txt", "page behind the adapter\n");
  writeFile(dir + "/www/long.bin", std::string(4 << 20, 'q'));
  const int httpPort = freePort();
  auto server = lab.startInInternet({"python3", "-u", "-m", "http.server", "--bind", NetnsLab::kServer,
                                     std::to_string(httpPort), "--directory", dir + "/www"});
  ASSERT_TRUE(server->waitFor("Serving HTTP", std::chrono::seconds(15))) << server->output();

  settings.localCfgPath = dir + "/local.json";
  Json r = post("/api/start", {{"mode", "full"}, {"games", Json::array({{{"process", "curl"}}})}});
  ASSERT_EQ(r["success"], true) << r.dump() << log.all();
  EXPECT_NE(lab.homeRouting(), before);

  const std::string url = "http://" + std::string(NetnsLab::kServer) + ":" + std::to_string(httpPort) + "/page.txt";
  auto got = runProgram("curl", {"-s", "--max-time", "20", url});
  EXPECT_EQ(got.output, "page behind the adapter\n");

  // The core saw it come in through the adapter.
  const std::string longUrl = "http://" + std::string(NetnsLab::kServer) + ":" + std::to_string(httpPort) + "/long.bin";
  auto slow = std::make_unique<Proc>("curl",
                                     std::vector<std::string>{"-s", "--limit-rate", "100k", "-o", "/dev/null", longUrl});
  Json found;
  for (int i = 0; i < 50 && found.is_null(); ++i) {
    auto c = parseJSON(httpGet("http://127.0.0.1:" + std::to_string(apiPort) + "/connections").response.body);
    if (c.ok())
      for (const auto& conn : c.value["connections"])
        if (conn["metadata"]["inbound"] == "ga-tun" && conn["metadata"]["destinationIP"] == NetnsLab::kServer)
          found = conn;
    if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(found.is_null()) << httpGet("http://127.0.0.1:" + std::to_string(apiPort) + "/connections").response.body;
  EXPECT_EQ(found["metadata"]["network"], "tcp");
  EXPECT_EQ(found["metadata"]["sourceIP"], "172.19.0.1") << "from the adapter's address";
  EXPECT_EQ(found["chains"], Json::array({"direct"})) << "no tunnel in offline mode: the session runs direct";
  slow->kill();

  Json stopped = post("/api/stop", Json::object());
  EXPECT_EQ(stopped["success"], true) << stopped.dump();
  EXPECT_EQ(lab.homeRouting(), before) << "the stop leaves the routing as it was";
}
