// Whole sessions driven over the control API: start, status, stop, the
// core-only routes, and the refusals of a start.
#include <gtest/gtest.h>
#include <httplib.h>

#include "session_fixture.h"
#include "support/http_server.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;
using namespace qx::testing;

namespace {

// A copy of the session's part of the tunnel state, so a test can compare values from two moments
// without holding the lock.
struct SessionFields {
  std::string chanMode, wantChan, runningMD;
  bool stoppedByUser;
};
// Takes the lock once for the four fields, so they belong to the same moment. Callers must not
// hold ts.mu already.
SessionFields fields(TunnelState& ts) {
  std::lock_guard<std::mutex> l(ts.mu);
  return {ts.chanMode, ts.wantChan, ts.runningMD, ts.stoppedByUser};
}

}  // namespace

// Follows one session from start to stop and compares the reply, the log, the status, the tunnel
// record and the health record at each stage. Nothing registers a tunnel here, so the session runs
// with its game rules on direct.
TEST_F(SessionTest, SplitSessionStartsCarriesTrafficShowsInStatusAndStops) {
  controlPlaneWithGames();
  httplib::Server origin;
  origin.Get("/hello",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("hi there", "text/plain"); });
  std::thread originThread;
  int originPort = serveInBackground(origin, originThread);

  // The second entry in games is a bare number, not an object. The start has to cope with it and
  // still succeed.
  Json started = post("/api/start", {{"token", testToken}, {"games", Json::array({{{"process", "mygame.exe"}}, 5})}});
  ASSERT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(started["message"], "内核已启动");
  EXPECT_EQ(started["node"], (Json{{"name", "hk-1"}, {"region", "HK"}, {"endpoint", "hk.example:443"}}));
  EXPECT_TRUE(log.has("[TOKEN] Worker 节点: HK/hk-1")) << log.all();
  // controlPlaneRegisters() is not called in this test, so the tunnel cannot come up. The start
  // reports that once and falls back to direct.
  EXPECT_EQ(log.countContaining("[WG] 隧道不可用("), 1u) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 现有通道均不可用, 且无可用 WARP 端点 -> 游戏规则全部直连 (不加速)")) << log.all();

  // The core runs the assembled document: its mixed inbound carries traffic.
  auto r = runProgram("curl", {"-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(mixedPort),
                               "http://127.0.0.1:" + std::to_string(originPort) + "/hello"});
  EXPECT_EQ(r.output, "hi there");

  Json st = status();
  EXPECT_EQ(st["singbox"], true);
  EXPECT_EQ(st["mode"], "split");  // no mode in the request
  EXPECT_EQ(st["chan_mode"], "direct");
  EXPECT_EQ(st["chan_pref"]["set"], false);
  EXPECT_EQ(fields(tunnel).stoppedByUser, false);
  // After a start: a stale record, then the immediate refresh.
  {
    std::lock_guard<std::mutex> l(health.mu);
    ASSERT_FALSE(health.written.empty());
    EXPECT_TRUE(health.written.back().Stale);
  }

  Json stopped = post("/api/stop", Json::object());
  EXPECT_EQ(stopped,
            Json::parse(R"({"success": true, "results": {"sing-box": {"success": true, "message": "内核已停止"}}})"));
  EXPECT_FALSE(core->coreUp());
  // The core's own flag is not enough: the mixed port itself must have stopped listening.
  EXPECT_FALSE(waitListening(mixedPort, std::chrono::milliseconds(300)));
  auto f = fields(tunnel);
  EXPECT_EQ(f.chanMode, "");
  EXPECT_EQ(f.runningMD, "");
  EXPECT_TRUE(f.stoppedByUser);
  EXPECT_EQ(health.last().State, "down");
  EXPECT_EQ(health.last().Reason, "服务已停止, 游戏流量当前直连。");
  EXPECT_FALSE(health.last().OK);
  EXPECT_TRUE(log.has("[SB] 收到停止请求(POST /api/stop) -> 停内核"));

  // The switch loop cannot bring a stopped session back.
  EXPECT_FALSE(session->rebuildWithChannel("hy2"));
  // The stop emptied the running mode, and the refusal quotes that empty value. A rebuild takes
  // its mode from the record, so a cleared record is what blocks it.
  EXPECT_EQ(log.countContaining("[CHAN] !! 内核运行模式未知(\"\"), 拒绝重建"), 1u) << log.all();
  EXPECT_FALSE(core->coreUp());
  // Stop comes before the join, because the origin's listening thread does not return until the
  // server is told to stop.
  origin.stop();
  originThread.join();
}

TEST_F(SessionTest, FullModeNeedsTheAdapterAndKeepsTheModeAsSent) {
  controlPlaneWithGames();
  // An adapter that cannot be made fails the start, and the node is still reported.
  const std::string goodName = tunName;
  // 20 characters cannot be an interface name on Linux, where the limit is 15 plus the terminating
  // zero. The name reaches the core through the template, so writeTemplate() has to follow each
  // change of tunName.
  tunName = std::string(20, 'x');
  writeTemplate();
  Json failed = post("/api/start", {{"token", testToken}, {"mode", "full"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("inbound/tun[ga-tun]: tun: bad interface name"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(failed["node"]["name"], "hk-1");
  EXPECT_FALSE(core->coreUp());
  // A failed start must not leave a running mode behind, or a later rebuild would take it for a
  // live session.
  EXPECT_EQ(fields(tunnel).runningMD, "");

  tunName = goodName;
  writeTemplate();
  Json started = post("/api/start", {{"token", testToken}, {"mode", "FULL"}});
  ASSERT_EQ(started["success"], true) << started.dump();
  // The mode is understood whatever its case, but the record and the status keep the spelling of
  // the request: "FULL" runs as RunMode::Full and is shown as "FULL".
  EXPECT_EQ(core->modeExpected(), RunMode::Full);
  EXPECT_EQ(fields(tunnel).runningMD, "FULL");
  EXPECT_EQ(status()["mode"], "FULL");
}

// Runs each refusal through the same route and compares the whole reply. The first three cases
// must be turned away before the control plane is asked; the last three depend on the status it
// answers with.
TEST_F(SessionTest, RefusedStartsReplyWithTheirReasonAndNode) {
  // The standing reply catches a check that comes too late: a start that reached the control plane
  // when it should not would get this 401, and its error and node would differ from the expected
  // ones.
  cp.reply(pathWGConfig, replyOf(401, R"({"ok": false, "error": "unauthorized"})"));
  struct Case {
    std::string name;
    Json request;
    bool admin;
    int cpStatus;  // 0: the standing reply
    std::string error;
    Json node;
  };
  const Json none = Json::object();
  std::vector<Case> cases = {
      {"unknown mode", {{"token", testToken}, {"mode", "tun"}}, true, 0, "未知的运行模式 \"tun\"(只支持 split / full)", none},
      {"not elevated", {{"token", testToken}}, false, 0, "需要管理员权限，请以管理员身份运行此服务", none},
      {"no token", {{"mode", "split"}}, true, 0, "未登录: 请先在客户端完成 Token 认证", none},
      {"token refused 401",
       {{"token", testToken}},
       true,
       401,
       "登录已过期, 请重新登录: Worker HTTP 401: {\"ok\": false, \"error\": \"x\"}",
       {{"auth_expired", true}}},
      {"token refused 403",
       {{"token", testToken}},
       true,
       403,
       "登录已过期, 请重新登录: Worker HTTP 403: {\"ok\": false, \"error\": \"x\"}",
       {{"auth_expired", true}}},
      {"other failure",
       {{"token", testToken}},
       true,
       500,
       "Worker 配置拉取失败: Worker HTTP 500: {\"ok\": false, \"error\": \"x\"}",
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in every round, because the "not elevated" case leaves it false and the cases
    // after it need the rights.
    admin = c.admin;
    // Replaces the standing reply for a single request. Its body appears word for word in the
    // expected error text.
    if (c.cpStatus) cp.replyOnce(pathWGConfig, replyOf(c.cpStatus, R"({"ok": false, "error": "x"})"));
    Json r = post("/api/start", c.request);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}, {"node", c.node}}));
    EXPECT_FALSE(core->coreUp());
  }
  EXPECT_TRUE(log.has(
      "[MODE] 拒绝未知的运行模式 \"tun\" (只接受 split / full) —— 这条路径以前会静默降级成无 TUN 的代理模式, 而界面显示正常"));
  // One line for the 401 and one for the 403. The 500 is no sign of an expired login, so it adds
  // none and its node stays empty.
  EXPECT_EQ(log.countContaining("—— 判定为登录态过期"), 2u) << log.all();
}

// Rights are off and the request has no token, yet the start succeeds: simulation is decided
// before those checks. Nothing may be touched, so the core stays down, the control plane hears
// nothing and even the stop leaves the stoppedByUser flag alone.
TEST_F(SessionTest, SimulateModeStartsAndStopsNothing) {
  settings.simulateMode = true;
  admin = false;
  EXPECT_EQ(post("/api/start", Json::object()),
            Json::parse(R"({"success": true, "message": "模拟模式: 内核已启动", "node": {}})"));
  EXPECT_EQ(post("/api/stop", Json::object()), Json::parse(R"({"success": true, "message": "模拟模式: 服务已停止"})"));
  EXPECT_EQ(post("/api/start_sb", Json::object())["message"], "模拟模式: 内核已启动");
  EXPECT_EQ(post("/api/stop_sb", Json::object())["message"], "模拟模式: 服务已停止");
  EXPECT_FALSE(core->coreUp());
  EXPECT_TRUE(cp.received().empty());
  EXPECT_FALSE(fields(tunnel).stoppedByUser);
}

TEST_F(SessionTest, OfflineModeUsesTheRequestGamesAndNeverAsksTheControlPlane) {
  // Setting the path is enough to switch to offline mode; this test writes no file there. The
  // games come from the request.
  settings.localCfgPath = dir + "/local.json";
  Json r = post("/api/start", {{"games", Json::array({{{"process", "solo.exe"}, {"ports", "tcp:27015"}}})}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["node"], (Json{{"name", "进程名游戏测试"}, {"region", "local"}, {"endpoint", ""}}));
  // The request carries no token, so the record holds this fixed word in its place.
  EXPECT_EQ(tunnel.currentToken(), "offline");
  EXPECT_TRUE(cp.received().empty());
  EXPECT_TRUE(log.has("[OFFLINE] 本地进程名测试模式, 跳过 Worker (games=1)")) << log.all();
  EXPECT_TRUE(log.has("[OFFLINE] 本地测试按进程名匹配当前选中游戏, 跳过端口学习/上报"));
}

TEST_F(SessionTest, GameListIsCachedPerTokenUntilTheTokenChanges) {
  controlPlaneWithGames();
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  EXPECT_EQ(cp.count(pathWGConfig), 1u) << "the second start within 600 s uses the cache";

  ASSERT_EQ(post("/api/token", {{"token", "tok-2"}})["success"], true);
  // The fake control plane must expect the new token as well, or the next fetch would be recorded
  // with a problem.
  cp.setToken("tok-2");
  {
    std::lock_guard<std::mutex> l(tunnel.mu);
    // Looked at before the next start, which would fill the cache again and hide whether the token
    // change had emptied it.
    EXPECT_FALSE(tunnel.cacheGame.has_value()) << "a new token drops the cache";
  }
  Json r = post("/api/start", {{"token", "tok-2"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(cp.count(pathWGConfig), 2u);
  // Covers the requests made under both tokens, so one sent with the wrong token for its time
  // would show up here.
  for (const auto& rec : cp.received()) EXPECT_EQ(rec.problem, "") << rec.path;
}

// Tests both sides of the 600 second limit. At 599 s the cached list is used; one second later its
// age is exactly 600 and it is fetched again. This also shows that using the cache does not renew
// it: had the second start reset the age, the third would have found it 1 s old.
TEST_F(SessionTest, GameListCacheExpiresAfterTenMinutes) {
  FakeClock clock;
  // The clock is declared before the guard below, so the guard is destroyed first and the
  // session's clock lets go of it while it still exists.
  sessionClock.follow(&clock);
  // Back to the real clock however the test ends: the core's checks poll on it.
  std::shared_ptr<void> restore(nullptr, [this](void*) { sessionClock.follow(nullptr); });
  controlPlaneWithGames();
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  clock.advance(std::chrono::seconds(599));
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  EXPECT_EQ(cp.count(pathWGConfig), 1u) << "599 s later the cache still holds";
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  EXPECT_EQ(cp.count(pathWGConfig), 2u) << "after 600 s the list is fetched again";
}

TEST_F(SessionTest, FullModeSessionLearnsAndReportsTheGamesPorts) {
  FakeClock clock;
  sessionClock.follow(&clock);
  // A shared_ptr made with a deleter runs it even for a null pointer, so this acts as a scope
  // guard and restores the real clock on an early return from a failed ASSERT too.
  std::shared_ptr<void> restore(nullptr, [this](void*) { sessionClock.follow(nullptr); });
  controlPlaneWithGames();  // the account's game is "game.exe"
  cp.reply(pathReportPorts, replyOf(200, R"({"ok": true})"));
  fakeNetshReportsAdapter();
  std::string fixtures = std::string(std::getenv("QX_SOURCE_DIR")) + "/tests/fixtures/learn/";
  qx::testing::writeFile(dir + "/bin/powershell", "#!/bin/sh\ncat '" + fixtures + "scan_game_and_other.txt'\n", true);
  qx::testing::writeFile(dir + "/bin/tasklist", "#!/bin/sh\ncat '" + fixtures + "tasklist_none.txt'\n", true);

  ASSERT_EQ(post("/api/start", {{"token", testToken}, {"mode", "full"}})["success"], true);
  EXPECT_TRUE(log.has("[LEARN] 端口学习已启动 (1 个游戏进程)")) << log.all();
  // One round per 20 s period of the session's clock; the third sighting reports.
  for (int i = 0; i < 50 && cp.count(pathReportPorts) == 0; ++i) {
    // Moves the session's clock by one period, then gives the learner's thread real time to do its
    // round. Without the pause several periods could pass before it wakes and count as one. The
    // loop gives up after 50 rounds, about 15 s of real time.
    clock.advance(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto reports = cp.received(pathReportPorts);
  // Exactly one report: the port also seen for the other program must not be sent, nor the same
  // port twice.
  ASSERT_EQ(reports.size(), 1u) << log.all();
  // Both sides are parsed first, so spacing and the order of keys do not matter.
  EXPECT_EQ(parseJSON(reports[0].body).value,
            parseJSON(R"({"reports":[{"process":"game.exe","port":"tcp:27015"}]})").value);
  EXPECT_EQ(reports[0].problem, "");
  // The control plane has the report before the learner has read its answer
  // and counted it: give the count the moment it takes.
  Json reported;
  // Polls the status up to 100 times at 100 ms, about 10 s, and stops at the first 1.
  for (int i = 0; i < 100 && reported != 1; ++i) {
    reported = status()["ports_reported"];
    if (reported != 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reported, 1);

  Json stopped = post("/api/stop", Json::object());
  EXPECT_EQ(stopped["success"], true);
  EXPECT_FALSE(learner->learnLoopRunning()) << "the session stop ends learning";
}

// The kernel tunnel is chosen but its install fails. The start must go on with direct, and the
// stop must still clean up and report what it could not remove.
TEST_F(SessionTest, FailingKernelTunnelStillStartsTheSessionAndStopReportsLeftovers) {
  controlPlaneWithGames();
  controlPlaneRegisters();
  // The blanks and the capital are part of the test: the setting must be recognised all the same.
  // It is in place, like the three hooks below, before buildSession() runs.
  setenv("QX_TUNNEL", " Kernel ", 1);
  // Longer than the status shows: the log carries all 200 characters, while wg_error is cut to
  // 120.
  std::string reason(200, 'x');
  std::atomic<int> uninstalls{0};  // counted by the stop request's thread
  // Checks what it is handed before failing: the address given at registration and a private key
  // that is not empty.
  sessionKernel.install = [&](const wgConfig& wg, const std::string& priv) {
    EXPECT_EQ(wg.WGIP, "10.7.0.9");
    EXPECT_FALSE(priv.empty());
    return std::make_pair(false, reason);
  };
  // Counts the call and reports success in one expression, since the count is above 0 from the
  // first call on.
  sessionKernel.uninstall = [&] { return ++uninstalls > 0; };
  // False says that the temporary files are still there, which the stop passes on as temp_leak.
  sessionKernel.ensureTempGone = [] { return false; };
  buildSession();

  Json r = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_TRUE(log.has("[WG] 内核态隧道安装失败(" + reason + ") -> 改走直连")) << log.all();
  Json st = status();
  EXPECT_EQ(st["wg_ready"], false);
  EXPECT_EQ(st["wg_error"], std::string(120, 'x'));

  Json stopped = post("/api/stop", Json::object());
  EXPECT_EQ(stopped["success"], true);
  EXPECT_EQ(stopped["results"]["sing-box"]["temp_leak"], true);
  // The uninstall runs once even though the install had failed, so a half-made tunnel is not left
  // standing.
  EXPECT_EQ(uninstalls.load(), 1);
}

// The counterpart to the split session above: here the registration is answered, so the tunnel is
// built and the status reports it ready without QX_TUNNEL being set.
TEST_F(SessionTest, UserSpaceTunnelIsBuiltWhenRegistered) {
  controlPlaneWithGames();
  controlPlaneRegisters();
  Json r = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_TRUE(log.has("[WG] 隧道就绪: 10.7.0.9 -> 127.0.0.1:51820")) << log.all();
  EXPECT_TRUE(status()["wg_ready"].get<bool>());
}

// The core-only routes skip the rights check and the session record. The core runs and the channel
// reads direct, but the running mode stays empty, and because of that the rebuild is refused
// although the core is up.
TEST_F(SessionTest, CoreOnlyRoutesNeedNoRightsAndLeaveNoSession) {
  admin = false;
  fakeNetshReportsAdapter();  // the template has the capture adapter
  Json r = post("/api/start_sb", Json::object());
  EXPECT_EQ(r, Json::parse(R"({"success": true, "message": "内核已启动"})"));
  EXPECT_TRUE(core->coreUp());
  auto f = fields(tunnel);
  EXPECT_EQ(f.chanMode, "direct");
  EXPECT_EQ(f.runningMD, "");
  EXPECT_FALSE(session->rebuildWithChannel("wg")) << "a core-only start is no session";

  EXPECT_EQ(post("/api/stop_sb", Json::object()), Json::parse(R"({"success": true, "message": "内核已停止"})"));
  EXPECT_FALSE(core->coreUp());
  // Stopping just the core counts as a stop by the user too, as a full stop does.
  EXPECT_TRUE(fields(tunnel).stoppedByUser);
  EXPECT_EQ(health.last().Reason, "内核已停止, 游戏流量当前直连。");
  EXPECT_TRUE(log.has("[SB] 收到停止请求(POST /api/stop-sb) -> 只停内核"));
}

// The forwarder's address changes between two starts with no buildSession() in between. Each
// document must name the address valid when it was built, so an address copied at construction
// would fail the second check.
TEST_F(SessionTest, DocumentsPointAtTheForwarderTheSessionIsGivenWhenTheyAreBuilt) {
  fakeNetshReportsAdapter();
  const std::string first = fmt("127.0.0.1:%d", qx::testing::freePort());
  dnsForwarderAddr = first;
  ASSERT_EQ(post("/api/start_sb", Json::object())["success"], true);
  EXPECT_TRUE(log.has("[DNS] dns-tunnel -> " + first + " (本地转发, 1.1.1.1 超时即回退国内)")) << log.all();

  const std::string second = fmt("127.0.0.1:%d", qx::testing::freePort());
  dnsForwarderAddr = second;
  controlPlaneWithGames();
  ASSERT_EQ(post("/api/start", {{"token", testToken}, {"mode", "split"}})["success"], true);
  EXPECT_TRUE(log.has("[DNS] dns-tunnel -> " + second + " (本地转发, 1.1.1.1 超时即回退国内)")) << log.all();
}

// A rebuild succeeds only while the record holds a running mode, which the start sets here. The
// channel is forced to direct, and the mode must come through the restart unchanged.
TEST_F(SessionTest, RebuildRestartsARunningSessionOnTheForcedChannel) {
  controlPlaneWithGames();
  ASSERT_EQ(post("/api/start", {{"token", testToken}, {"mode", "split"}})["success"], true);
  EXPECT_TRUE(session->rebuildWithChannel("direct"));
  EXPECT_TRUE(log.has("[CHAN] 按指定通道重建: direct (outbound direct)")) << log.all();
  EXPECT_TRUE(core->coreUp());
  EXPECT_EQ(fields(tunnel).runningMD, "split");
}

TEST_F(SessionTest, RepairStopsARunningCoreAndClearsTheSession) {
  // The repair sweeps every interface wg lists. The real tool lists every
  // user-space WireGuard interface of this machine, whatever its namespace
  // (other tests' peers, a benchmark's), and would set their listen ports to
  // 0: a stand-in comes first on PATH.
  const std::string calls = dir + "/wg.calls";
  // Prints one interface name for "show interfaces" and nothing for the rest, and records each
  // run. That single name is why the repair must report one interface.
  qx::testing::writeFile(dir + "/bin/wg",
                         "#!/bin/sh\necho \"$*\" >> '" + calls +
                             "'\n"
                             "[ \"$1 $2\" = 'show interfaces' ] && echo qxt-left0\nexit 0\n",
                         true);
  controlPlaneWithGames();
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  Json r = post("/api/repair", Json::object());
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["details"]["core_stopped"], true);
  EXPECT_EQ(r["details"]["interfaces_removed"], 1);
  // Compares the whole file, so the order counts and an extra wg run would fail: version first,
  // then the list, then two set runs for the listed interface.
  EXPECT_EQ(qx::testing::readFile(calls),
            "--version\nshow interfaces\nset qxt-left0 listen-port 0\nset qxt-left0 private-key none\n");
  EXPECT_FALSE(core->coreUp());
  EXPECT_TRUE(fields(tunnel).stoppedByUser);
}

// The refused address must not replace the one in use. That the fake control plane still gets its
// request shows the start went on with the old address.
TEST_F(SessionTest, RefusedControlPlaneAddressIsLoggedAndTheStartGoesOn) {
  controlPlaneWithGames();
  Json r = post("/api/start", {{"token", testToken}, {"worker_url", "http://example.invalid"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_TRUE(log.has("[TOKEN] 面板地址无效, 沿用 " + cp.baseURL() + ": 面板地址无效: http://example.invalid"))
      << log.all();
  EXPECT_EQ(cp.count(pathWGConfig), 1u);
}

// The whole reply of each route when the core or its document refuses, with
// the words of the refusal where they come from the core.
TEST_F(SessionTest, CoreAndDocumentRefusalsReplyWithTheirWholeBody) {
  controlPlaneWithGames();
  const std::string goodName = tunName;
  // A flag says what is broken in a round, and expected holds the complete reply apart from its
  // error text, which is only searched for a part.
  struct Case {
    std::string name;
    std::string route;
    Json request;
    bool badAdapter;       // an adapter name the core refuses
    bool missingTemplate;  // the template is gone
    Json expected;         // the reply without "error"
    std::string errorPart;
  };
  const Json hk = {{"name", "hk-1"}, {"region", "HK"}, {"endpoint", "hk.example:443"}};
  // The replies differ in shape: a session start reports its node even when it fails, while a
  // core-only start has none. Of the core-only failures, just the one from the core carries
  // control_plane_failure; a missing template does not.
  std::vector<Case> cases = {
      {"session start refused by the core",
       "/api/start",
       {{"token", testToken}, {"mode", "full"}},
       true,
       false,
       {{"success", false}, {"node", hk}},
       "tun: bad interface name"},
      {"core-only start refused by the core",
       "/api/start_sb",
       Json::object(),
       true,
       false,
       {{"success", false}, {"control_plane_failure", false}},
       "tun: bad interface name"},
      {"session start without a template",
       "/api/start",
       {{"token", testToken}},
       false,
       true,
       {{"success", false}, {"node", hk}},
       "qx-core-tun.json"},
      {"core-only start without a template", "/api/start_sb", Json::object(), false, true, {{"success", false}}, "qx-core-tun.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunName = c.badAdapter ? std::string(20, 'x') : goodName;
    // Written afresh in each round, which brings back a template removed by the round before. The
    // removal has to come after it, or the file would simply be made again.
    writeTemplate();
    if (c.missingTemplate) std::filesystem::remove(dir + "/qx-core-tun.json");
    Json r = post(c.route, c.request);
    // An ASSERT, because the next line reads the error as a string and would throw if it were
    // missing.
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(c.errorPart), std::string::npos) << r.dump();
    // Taken out once its part has been found, so that the rest can be compared whole and an
    // unexpected key would fail.
    r.erase("error");
    EXPECT_EQ(r, c.expected);
    EXPECT_FALSE(core->coreUp());
  }
  tunName = goodName;
  writeTemplate();
}

// Unlike the failing install above, this test sets no install hook and compares the complete stop
// reply, so a field added or lost beside temp_leak is noticed.
TEST_F(SessionTest, StopOfAKernelTunnelSessionReportsTheLeakInTheWholeReply) {
  controlPlaneWithGames();
  setenv("QX_TUNNEL", "kernel", 1);
  sessionKernel.ensureTempGone = [] { return false; };
  buildSession();
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  EXPECT_EQ(post("/api/stop", Json::object()),
            Json::parse(R"({"success": true, "results": {"sing-box": {"success": true, "message": "内核已停止", "temp_leak": true}}})"));
}

// Starts a full-mode session, then repairs and stops a second one that never ran. Whatever the
// second does must stay in its own parts; a state shared by accident would show as a stopped core,
// an ended learner or a changed record in the first.
TEST_F(SessionTest, TwoSessionsUseTheirOwnCoreLearnerTasksHealthRecordAndTunnelState) {
  controlPlaneWithGames();
  fakeNetshReportsAdapter();  // a full-mode session learns ports
  ASSERT_EQ(post("/api/start", {{"token", testToken}, {"mode", "full"}})["success"], true) << log.all();
  ASSERT_TRUE(core->coreUp());
  ASSERT_TRUE(learner->learnLoopRunning()) << log.all();
  EXPECT_GE(tasks.pending(), 1u) << "the start's refresh ran on the fixture's tasks";

  // Copied before the second session acts, and compared with a fresh copy after its repair and
  // stop.
  const SessionFields started = fields(tunnel);
  EXPECT_EQ(started.runningMD, "full");
  EXPECT_FALSE(started.chanMode.empty());

  // A second session over parts of its own, none of them started.
  TunnelState otherTunnel{sessionClock};
  // Has to exist before the learner and the session that refer to it. Parts are declared before
  // their users here, and the session comes last, so it is destroyed first.
  CoreHost otherCore(
      runHidden, [] {}, sessionClock);
  PortLearner otherLearner(
      otherTunnel, worker->client(), runHidden, [&otherCore] { return otherCore.coreUp(); }, sessionClock, settings);
  BackgroundTasks otherTasks;
  BridgeChild otherBridge;
  HealthRecorder otherHealth;
  ChannelPreference otherPref([&otherBridge] { return otherBridge.kq1BridgeAlive(); }, *channelParams, warp->state());
  // Settings, stores, runner and clock are shared with the fixture's session; the core, learner,
  // tasks, health record, bridge, preference and tunnel state are its own.
  Session other(otherTunnel, settings, isAdmin, runHidden, otherLearner, noKernelTunnel(), otherCore, otherTasks,
                otherHealth.view(), noSwitchLoop(), otherBridge, otherPref, stores(), [] { return std::string(); });
  // The number of records before the second session acts; it must be the same afterwards.
  const size_t recordsBefore = health.state->written.size();

  // The repair runs before the stop, so the last health reason checked below is the one written by
  // the stop.
  EXPECT_EQ(other.handleRepair(Json::object())["details"]["core_stopped"], false) << "its own core never ran";
  EXPECT_FALSE(other.stopServices().simulated);
  EXPECT_TRUE(core->coreUp()) << "the other session's stop left this core running";
  EXPECT_TRUE(learner->learnLoopRunning()) << "and this learner learning";
  EXPECT_EQ(log.countContaining("handleRepair"), 0u) << "no core was stopped by the repair";
  EXPECT_EQ(otherTasks.pending(), 0u);
  EXPECT_EQ(otherHealth.last().Reason, "服务已停止, 游戏流量当前直连。");
  EXPECT_EQ(otherTunnel.currentToken(), "") << "the first session's token stayed in its own record";
  EXPECT_TRUE(otherTunnel.isStoppedByUser()) << "the other stop marked its own record";
  const SessionFields after = fields(tunnel);
  EXPECT_FALSE(after.stoppedByUser) << "and not this session's";
  EXPECT_EQ(after.runningMD, started.runningMD);
  EXPECT_EQ(after.chanMode, started.chanMode);
  EXPECT_EQ(tunnel.currentToken(), testToken);
  {
    std::lock_guard<std::mutex> l(health.mu);
    EXPECT_EQ(health.written.size(), recordsBefore) << "nothing reached this session's record";
  }

  // The first session must still answer to its own stop, which ends its core and its learner.
  EXPECT_EQ(post("/api/stop", Json::object())["success"], true);
  EXPECT_FALSE(core->coreUp());
  EXPECT_FALSE(learner->learnLoopRunning());
}
