// A whole backend in this process for session tests: the control API on a
// free port, the real embedded core with a template on free ports, the
// HTTPS fake control plane, a recorded health record and fake tools first
// on PATH.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "server/channel/preference.h"
#include "server/channel/health_snapshot.h"
#include "server/controlplane/cp_test_support.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/warp.h"
#include "server/core/core_host.h"
#include "server/core/verify.h"
#include "server/health/core_api.h"
#include "server/health/monitor.h"
#include "server/learn/port_learner.h"
#include "server/relay/kq1_channel.h"
#include "server/session/background.h"
#include "server/session/repair.h"
#include "server/session/session.h"
#include "server/shell/api.h"
#include "server/shell/process_settings.h"
#include "server/shell/runner.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"
#include "server/switching/switch_loop.h"
#include "support/test_support.h"

namespace qx::server::sessiontest {

using cptest::LogCapture;
using cptest::testToken;

// The health records the session wrote. The session's refreshes run on its
// tasks' threads, so what they write to is shared with them.
struct HealthRecorder {
  struct State {
    std::mutex mu;
    std::vector<healthSnapshot> written;
    std::vector<std::string> refreshes;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex& mu = state->mu;
  std::vector<healthSnapshot>& written = state->written;
  std::vector<std::string>& refreshes = state->refreshes;
  // No record of its own: every read finds it outdated.
  SessionHealth view() {
    return SessionHealth{[] { return healthSnapshot{.Stale = true}; },
                         [s = state](const healthSnapshot& h) {
                           std::lock_guard<std::mutex> l(s->mu);
                           s->written.push_back(h);
                         },
                         [s = state](const std::string& why) {
                           std::lock_guard<std::mutex> l(s->mu);
                           s->refreshes.push_back(why);
                         }};
  }
  healthSnapshot last() {
    std::lock_guard<std::mutex> l(mu);
    return written.empty() ? healthSnapshot{} : written.back();
  }
};

// The clock of the fixture's session record and of every part made with it:
// real time until a test has it follow a FakeClock of its own, which then
// moves them all (follow(nullptr): real time again).
class SessionClock final : public Clock {
 public:
  void follow(const FakeClock* fake) { fake_.store(fake, std::memory_order_release); }
  MonoTime now() const override {
    const FakeClock* f = fake_.load(std::memory_order_acquire);
    return f ? f->now() : real_.now();
  }
  WallTime wallNow() const override {
    const FakeClock* f = fake_.load(std::memory_order_acquire);
    return f ? f->wallNow() : real_.wallNow();
  }

 private:
  SystemClock real_;
  std::atomic<const FakeClock*> fake_{nullptr};
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cp.startError(), "");
    setenv("QX_CA_FILE", cp.caFile().c_str(), 1);
    worker.emplace(sessionClock);
    ASSERT_FALSE(worker->client().setWorkerBase(cp.baseURL()));
    channelParams.emplace();
    warp.emplace(sessionClock);
    setenv("APPDATA", dir.c_str(), 1);
    key.emplace();
    bridge.emplace();
    pref.emplace([this] { return bridge->kq1BridgeAlive(); }, *channelParams, warp->state());
    sessionHealth = health.view();

    mixedPort = qx::testing::freePort();
    apiPort = qx::testing::freePort();
    writeTemplate();
    settings.rootDir = dir;
    setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(apiPort)).c_str(), 1);
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::create_directories(dir + "/bin");
    setenv("PATH", (dir + "/bin:" + savedPath).c_str(), 1);
    // A repair (and the watchdog's release of a route hazard) neutralises
    // every WireGuard interface the tool lists. On this machine those are the
    // peers of other tests running beside this one, so here the tool lists
    // none; everything else goes to the real one (the WireGuard peers of the
    // session tests configure themselves through it).
    qx::testing::writeFile(dir + "/bin/wg",
                           "#!/bin/sh\n"
                           "[ \"$*\" = \"show interfaces\" ] && exit 0\n"
                           "PATH='" +
                               savedPath + "' exec wg \"$@\"\n",
                           true);

    core.emplace(
        runHidden, [this] { gameConnNewGeneration(); }, sessionClock);
    auto& s = services;
    s.start = [this](const Json& req) { return session->handleStart(req); };
    s.stop = [this](const Json& req) { return session->handleStop(req); };
    s.startSB = [this](const Json& req) { return session->handleStartSB(req); };
    s.stopSB = [this](const Json& req) { return session->handleStopSB(req); };
    s.repair = [this](const Json& req) { return session->handleRepair(req); };
    s.chanPrefStatus = [this] { return pref->chanPrefStatus(); };
    s.coreUp = [this] { return core->coreUp(); };
    learner.emplace(
        tunnel, worker->client(), runHidden, [this] { return core->coreUp(); }, sessionClock, settings);
    buildSession();
    s.reportedCount = [this] { return static_cast<long long>(learner->reportedCount()); };
    auto bound = api.bind("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.err.message();
    port = bound.value;
    serving = std::thread([this] { served = api.serveBound(); });
  }
  void TearDown() override {
    api.stop();
    if (serving.joinable()) serving.join();
    tasks.joinAll();
    session.reset();
    if (core) core->coreStop("test");
    learner.reset();
    core.reset();
    loop.reset();  // after the API and the session are gone
    tunnelHealth.reset();
    pref.reset();
    bridge.reset();
    setenv("PATH", savedPath.c_str(), 1);
    for (const char* v : {"QX_CLASH_API", "QX_CA_FILE", "APPDATA", "QX_TUNNEL"}) unsetenv(v);
    worker.reset();
    key.reset();
    channelParams.reset();
    warp.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The fixture's control-plane stores, as its session and loops are given them.
  ControlPlaneStores stores() {
    return ControlPlaneStores{key->store(), worker->client(), *channelParams, warp->state()};
  }
  // The session over the fixture's parts; a test that swaps sessionHealth,
  // sessionKernel or sessionSwitchLoop builds it again before its first request.
  void buildSession() {
    session.emplace(tunnel, settings, isAdmin, runHidden, *learner, sessionKernel, *core, tasks, sessionHealth,
                    sessionSwitchLoop, *bridge, *pref, stores(), [this] { return dnsForwarderAddr; });
  }

  // The real health subsystem in place of the recorder, on sessionClock
  // and the core's control API, and a switch loop on fakeClock over it; the
  // session is built again over both. The test drives the cycles itself: with
  // the monitors' signal closed the session's start cannot start the loop
  // thread.
  void useRealHealthAndSwitchLoop() {
    tunnelHealth.emplace(tunnel, sessionClock, coreAPI, settings, warp->state(), noKernelTunnelView());
    fillHealthServices(services, *tunnelHealth);
    gameConnNewGeneration = [this] { tunnelHealth->gameConns.gameConnNewGeneration(); };
    tunnelHealth->monitor.healthStop().stop();
    loop.emplace(
        tunnel, fakeClock, settings, *pref,
        [this](const std::string& target) { return session->rebuildWithChannel(target); },
        switchHealthOf(*tunnelHealth), stores(), noKernelTunnelView());
    sessionHealth = sessionHealthOf(*tunnelHealth);
    sessionSwitchLoop = sessionSwitchLoopOf(*loop);
    buildSession();
  }
  // One switch cycle after the loop's clock moved one period.
  void cycle() {
    fakeClock.advance(chanswitchPeriod);
    loop->chanswitchCheck();
  }
  std::string chanMode() { return tunnel.snapshot().chanMode; }

  // The template: the product's shape, on free ports, DNS on loopback.
  void writeTemplate() {
    qx::testing::writeFile(dir + "/qx-core-tun.json", R"({
  "log": {"level": "info", "timestamp": true},
  "dns": {"servers": [{"tag": "dns-tunnel", "type": "udp", "server": "127.0.0.1", "server_port": 53, "detour": "wg-ep"},
                      {"tag": "dns-local", "type": "local"}], "final": "dns-tunnel"},
  "inbounds": [{"type": "tun", "tag": "ga-tun", "interface_name": ")" +
                                                          tunName + R"(", "address": ["172.19.0.1/30"], "mtu": 1400,
                "auto_route": true, "strict_route": false, "stack": "system"},
               {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                                                          std::to_string(mixedPort) + R"(}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                      {"inbound": ["mixed-in"], "outbound": "direct"}],
            "final": "wg-ep", "auto_detect_interface": true},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                                                          std::to_string(apiPort) + R"("}}
})");
  }

  // A netsh that reports the capture adapter as enabled.
  void fakeNetshReportsAdapter() {
    qx::testing::writeFile(dir + "/bin/netsh",
                           "#!/bin/sh\necho 'Admin State    State          Type             Interface Name'\n"
                           "echo 'Enabled        Connected      Dedicated        " +
                               tunName + "'\n",
                           true);
  }

  // Goes over real HTTP to the API thread. The HTTP status is not checked, so refusals are read
  // from the JSON the same way as successes. Transport and parse errors are recorded as failures
  // without ending the test.
  Json post(const std::string& path, const Json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout = std::chrono::seconds(30);
    auto r = httpDo(req);
    EXPECT_TRUE(r.ok()) << r.err.message();
    auto parsed = parseJSON(r.response.body);
    EXPECT_TRUE(parsed.ok()) << r.response.body;
    return parsed.value;
  }
  Json status() {
    auto r = httpGet("http://127.0.0.1:" + std::to_string(port) + "/api/status");
    auto parsed = parseJSON(r.response.body);
    EXPECT_TRUE(parsed.ok()) << r.response.body;
    return parsed.value;
  }

  // The environment of a QuarixServer child run against this test's fakes:
  // the control plane, the core's ports, and checks that go nowhere.
  std::vector<std::string> programEnv() const {
    return {"QX_WORKER_URL=" + cp.baseURL(),
            "QX_CA_FILE=" + cp.caFile(),
            "QX_CLASH_API=127.0.0.1:" + std::to_string(apiPort),
            "QX_PROXY_CHECK_ADDR=127.0.0.1:" + std::to_string(mixedPort),
            "QX_DNS_UPSTREAMS=127.0.0.1:9",
            "QX_CHECK_URLS=http://127.0.0.1:9/generate_204",
            "QX_PROBE_URLS=http://127.0.0.1:9/success.txt",
            "APPDATA=" + dir};
  }

  // The control plane knows the account but registers no tunnel.
  void controlPlaneWithGames() {
    cp.reply(pathWGConfig,
             replyOf(200, R"({"ok": true, "node": {"name": "hk-1", "region": "HK", "endpoint": "hk.example:443"},
      "games": [{"process": "game.exe", "ports": "udp:3000"}]})"));
  }
  void controlPlaneRegisters() {
    cp.reply(pathRegister, replyOf(200, R"({"ok": true, "wg": {"wg_ip": "10.7.0.9", "peer_public_key": "UEVFUg==",
      "endpoint": {"host": "127.0.0.1", "port": 51820}, "mtu": 1420, "enabled": true}})"));
  }
  static qx::testing::FakeControlPlane::Reply replyOf(int status, std::string body) {
    qx::testing::FakeControlPlane::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  SessionClock sessionClock;
  qx::testing::FakeControlPlane cp{testToken, sessionClock};
  // The session record of this test's session and API, fresh for each test.
  TunnelState tunnel{sessionClock};
  // What the session and its parts read of the run directory and the modes;
  // a test may change it before its first request.
  ProcessSettings settings;
  // What the session and the status see of the process's rights; a test
  // may change it between requests.
  std::atomic<bool> admin{true};
  AdminCheck isAdmin = [this] { return admin.load(); };
  LogCapture log;
  HealthRecorder health;
  std::string dir = qx::testing::tempDir();
  int mixedPort = 0, apiPort = 0, port = 0;
  // Test processes run side by side and the core may create a real adapter.
  std::string tunName = "qxt" + std::to_string(::getpid() % 1000000);
  BackgroundTasks tasks;
  std::optional<CoreHost> core;
  std::optional<PortLearner> learner;
  std::optional<BridgeChild> bridge;
  std::optional<cptest::TestDeviceKey> key;
  std::optional<cptest::TestWorkerClient> worker;
  std::optional<ChannelParams> channelParams;
  std::optional<cptest::TestWarp> warp;
  std::optional<ChannelPreference> pref;
  SessionHealth sessionHealth;
  SessionKernelTunnel sessionKernel = noKernelTunnel();
  std::string dnsForwarderAddr;  // no forwarder runs unless a test says where
  SessionSwitchLoop sessionSwitchLoop = noSwitchLoop();
  // Set by useRealHealthAndSwitchLoop.
  FakeClock fakeClock;
  CoreControlAPI coreAPI;
  std::optional<Health> tunnelHealth;
  std::optional<SwitchLoop> loop;
  std::optional<Session> session;
  // The API's operations: the session's routes and status sources; a test
  // may set others before its first request.
  Services services;
  // What each core start calls; a test with a health subsystem points it at
  // that subsystem's game connection log.
  std::function<void()> gameConnNewGeneration = [] {};
  ControlAPI api{services, tunnel, isAdmin};
  std::thread serving;
  Error served;  // what the serving returned, once it has
  std::string savedPath;
};

}  // namespace qx::server::sessiontest
