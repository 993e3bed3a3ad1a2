// Shared set-up of the health tests: a captured log, a clock the test moves,
// the fake core control API, loopback probe and check URLs, a fresh health
// subsystem on that clock and empty session state.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "fixtures/coreapi/fake_core_api.h"
#include "server/health/core_api.h"
#include "server/controlplane/cp_test_support.h"
#include "server/health/game_conn.h"
#include "server/health/health_record.h"
#include "server/health/monitor.h"
#include "server/health/quality.h"
#include "server/health/side_probes.h"
#include "server/health/traffic.h"
#include "server/shell/process_settings.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace qx::server::healthtest {

// Gives the health tests a closed world in which the core, the check sites, the clock and the log
// are all local and under the test's control. SetUp points the code at them through environment
// variables and clears the module state, and sessionOn then chooses the channel. These probe URLs
// are handed to the core's delay test as a parameter, while the check URLs lead to the real
// loopback servers of CheckServers.
inline const std::string probeA = "http://127.0.0.1:1/success.txt";
inline const std::string probeB = "http://127.0.0.1:1/generate_204";

// The domestic and international 204 checks, each answering a set status.
class CheckServers {
 public:
  // The handlers run on the server threads while the test changes statuses and reads hits, hence
  // the atomics. They capture this, so the object has to stay at its address while it serves.
  CheckServers() {
    for (int i = 0; i < 2; ++i) {
      servers_[i].Get("/generate_204", [this, i](const httplib::Request&, httplib::Response& res) {
        ++hits_[i];
        res.status = status_[i].load();
        if (res.status == 302) res.set_header("Location", "http://127.0.0.1:1/");
      });
      ports_[i] = qx::testing::serveInBackground(servers_[i], threads_[i]);
    }
  }
  // Stopping a server lets its thread finish, and the join must come before the members go, since
  // destroying a joinable std::thread ends the process.
  ~CheckServers() {
    for (int i = 0; i < 2; ++i) {
      servers_[i].stop();
      threads_[i].join();
    }
  }
  void set(int domestic, int international) {
    status_[0] = domestic;
    status_[1] = international;
  }
  // Counts since construction; set does not clear it, so callers compare the values before and
  // after a step.
  int hits(int i) const { return hits_[i].load(); }
  std::string url(int i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]) + "/generate_204"; }

 private:
  httplib::Server servers_[2];
  std::thread threads_[2];
  int ports_[2] = {0, 0};
  std::atomic<int> status_[2] = {204, 204};
  std::atomic<int> hits_[2] = {0, 0};
};

// A core answering from memory: its connection list (none: the request
// fails) and the delay tests that pass, by tag.
class ListedCore final : public CoreAPI {
 public:
  void setConnections(std::optional<std::vector<CoreConn>> conns) {
    std::lock_guard<std::mutex> l(mu_);
    conns_ = std::move(conns);
  }
  void pass(const std::string& tag, long long ms) {
    std::lock_guard<std::mutex> l(mu_);
    delays_[tag] = ms;
  }
  std::optional<std::vector<CoreConn>> fetchCoreConnections() const override {
    std::lock_guard<std::mutex> l(mu_);
    return conns_;
  }
  std::pair<bool, long long> probeChannelOnce(const std::string& tag, long long, const std::string&) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = delays_.find(tag);
    if (it == delays_.end()) return {false, 0};
    return {true, it->second};
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<CoreConn>> conns_ = std::vector<CoreConn>{};
  std::map<std::string, long long> delays_;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_CLASH_API", core.hostPort().c_str(), 1);
    setenv("QX_PROBE_URLS", (probeA + "," + probeB).c_str(), 1);
    setenv("QX_CHECK_URLS", (checks.url(0) + "," + checks.url(1)).c_str(), 1);
    rebuildHealth();
  }
  void TearDown() override {
    // Nothing reaches the records once they go; their threads are joined.
    health.reset();
    for (const char* v : {"QX_CLASH_API", "QX_PROBE_URLS", "QX_CHECK_URLS", "QX_PROXY_CHECK_ADDR"}) unsetenv(v);
  }

  // Ready parameters (stamped now) on a channel, or not ready with an error text.
  void sessionOn(const std::string& chanMode, bool ready = true, const std::string& wgErr = "") {
    std::lock_guard<std::mutex> l(tunnel.mu);
    tunnel.chanMode = chanMode;
    tunnel.readyAt.reset();
    tunnel.setWGLocked(ready, wgErr);
    if (!ready) tunnel.wgErr = wgErr;
  }

  // The time of the health objects and of the records they read.
  FakeClock clock;
  // The session record the health objects read, fresh for each test.
  TunnelState tunnel{clock};
  ProcessSettings settings;  // not simulated unless a test says so
  cptest::LogCapture log;
  qx::testing::FakeCoreAPI core;
  CheckServers checks;
  // The fake core's control API over HTTP, as the program reaches the core.
  CoreControlAPI coreAPI;
  // The WARP exit the measurements report to; no scanner is configured.
  WarpState warp{clock};
  // A fresh health subsystem on the test's clock, without pauses between
  // quality samples, installed in place of the last one.
  void rebuildHealth() {
    health = std::make_unique<Health>(tunnel, clock, coreAPI, settings, warp, noKernelTunnelView(),
                                      std::chrono::milliseconds(0));
    fillHealthServices(services, *health);
  }

  // Its status sources and monitor steps are in services for the test's length.
  std::unique_ptr<Health> health;
  // The status sources and monitor steps, filled from health.
  Services services;
};

}  // namespace qx::server::healthtest
