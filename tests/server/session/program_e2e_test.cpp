// The real program driven by a client over its control API: a full-mode
// session with the pinned channel from the environment, then quit.
#include <gtest/gtest.h>

#include "session_fixture.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;
using namespace qx::testing;

namespace {

// Runs curl against the server on the loopback port and parses what it prints. Output that is not
// JSON is recorded as a failure with the raw text, and the parsed value is returned anyway: a
// helper with a return value cannot use ASSERT, so the caller's own checks decide whether to go
// on.
Json call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  std::vector<std::string> args{"-s", "--max-time", "30",
                                "-X", method,       "http://127.0.0.1:" + std::to_string(port) + path};
  // Without a body the JSON header is left out too, so stop and quit go out as bare POSTs.
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
  auto r = runProgram("curl", args);
  auto parsed = parseJSON(r.output);
  EXPECT_TRUE(parsed.ok()) << r.output;
  return parsed.value;
}

}  // namespace

TEST_F(SessionTest, ProgramRunsAWholeSessionAndQuits) {
  controlPlaneWithGames();
  fakeNetshReportsAdapter();
  int apiListen = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(apiListen);
  std::vector<std::string> env = programEnv();
  // The blanks and capitals belong to the test: status below must report plain "hy2", so the value
  // has to be trimmed and lowercased on the way in.
  env.push_back("QX_CHAN_PREF= HY2 ");
  Proc server(binPath("QuarixServer"), {"-root", dir, "-addr", addr}, env);
  ASSERT_TRUE(server.waitFor("监听 " + addr)) << server.output();
  ASSERT_TRUE(waitListening(apiListen));

  Json st = call(apiListen, "GET", "/api/status");
  EXPECT_EQ(st["chan_pref"], Json::parse(R"({"set": true, "channel": "hy2", "tag": "hy2-ep", "exclusive": true,
    "selectable": ["wg", "hy2", "warp"]})"));

  Json started = call(apiListen, "POST", "/api/start", Json{{"token", testToken}, {"mode", "full"}}.dump());
  ASSERT_EQ(started["success"], true) << started.dump() << server.output();
  EXPECT_EQ(started["node"]["name"], "hk-1");
  st = call(apiListen, "GET", "/api/status");
  EXPECT_EQ(st["singbox"], true);
  EXPECT_EQ(st["mode"], "full");
  EXPECT_EQ(st["chan_mode"], "direct") << "the pinned channel has no parameters: direct, nothing else tried";
  EXPECT_TRUE(waitListening(mixedPort, std::chrono::milliseconds(500)));

  Json stopped = call(apiListen, "POST", "/api/stop");
  EXPECT_EQ(stopped["success"], true) << stopped.dump();
  st = call(apiListen, "GET", "/api/status");
  EXPECT_EQ(st["singbox"], false);
  EXPECT_EQ(st["chan_mode"], "");
  EXPECT_EQ(st["mode"], "");

  call(apiListen, "POST", "/api/quit");
  EXPECT_EQ(server.waitExit(std::chrono::seconds(15)), 0) << server.output();
  // Read after the exit, so the searches cover the whole run, shutdown included. A token printed
  // late would be missed in output taken earlier.
  std::string out = server.output();
  EXPECT_NE(out.find("[CHAN] 默认协议 hy2 不可用 -> 直连(不加速)"), std::string::npos) << out;
  EXPECT_EQ(out.find(testToken), std::string::npos) << "the token is never logged";
}
