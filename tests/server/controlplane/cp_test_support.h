// Shared set-up of the control-plane tests: a captured backend log, the
// HTTPS fake control plane as the client's base URL, empty parameter stores
// and a clock the test moves, which the client and the control plane read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "fixtures/controlplane/fake_control_plane.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/relay_params.h"
#include "server/controlplane/warp.h"
#include "server/controlplane/worker_client.h"
#include "server/shell/log.h"
#include "support/backend_log.h"
#include "support/test_support.h"

namespace qx::server::cptest {

// The backend log's messages (stamps removed) from construction on.
class LogCapture {
 public:
  LogCapture() = default;
  ~LogCapture() {
    log_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto line : logLines()) {
      // "YYYY-MM-DD HH:MM:SS " precedes each message.
      if (line.size() >= 20) line = line.substr(20);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  bool has(const std::string& message) const {
    auto m = messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  size_t countContaining(const std::string& part) const {
    auto m = messages();
    return std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  std::string all() const {
    std::string s;
    for (const auto& m : messages()) s += m + "\n";
    return s;
  }

 private:
  std::string dir_ = qx::testing::tempDir();
  std::optional<qx::testing::BackendLog> log_{dir_};
};

inline constexpr const char* testToken = "tok-Ä1";

// A control-plane client of the test's own, signing with clock. renew gives
// a client at the configured default base again; what holds the client must
// not outlive it.
class TestWorkerClient {
 public:
  explicit TestWorkerClient(const Clock& clock = systemClock()) : clock_(clock) { renew(); }
  TestWorkerClient(const TestWorkerClient&) = delete;
  TestWorkerClient& operator=(const TestWorkerClient&) = delete;
  void renew() { client_.emplace(clock_); }
  WorkerClient& client() { return *client_; }

 private:
  const Clock& clock_;
  std::optional<WorkerClient> client_;
};

// A WARP state of the test's own, on clock. renew forgets the cache and
// every outcome (another state); what holds the state must not outlive it.
class TestWarp {
 public:
  explicit TestWarp(const Clock& clock = systemClock()) : clock_(clock) { renew(); }
  TestWarp(const TestWarp&) = delete;
  TestWarp& operator=(const TestWarp&) = delete;
  void renew() { state_.emplace(clock_); }
  WarpState& state() { return *state_; }

 private:
  const Clock& clock_;
  std::optional<WarpState> state_;
};

// A device key store of the test's own. renew stands for a new process
// (with another random source); what holds the store must not outlive it.
class TestDeviceKey {
 public:
  explicit TestDeviceKey(RandomSource random = systemRandom) { renew(std::move(random)); }
  TestDeviceKey(const TestDeviceKey&) = delete;
  TestDeviceKey& operator=(const TestDeviceKey&) = delete;
  void renew(RandomSource random = systemRandom) { store_.emplace(std::move(random)); }
  DeviceKeyStore& store() { return *store_; }

 private:
  std::optional<DeviceKeyStore> store_;
};

// The fake control plane as the client's base URL, trusted through QX_CA_FILE.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cp.startError(), "");
    setenv("QX_CA_FILE", cp.caFile().c_str(), 1);
    ASSERT_FALSE(worker.client().setWorkerBase(cp.baseURL()));
  }
  void TearDown() override {
    channelParams.relay.setChannelPrefAccess({});
    unsetenv("QX_CA_FILE");
  }
  // Every request the fake received passed its token, header and signature checks.
  void expectAllSigned() {
    for (const auto& r : cp.received()) EXPECT_EQ(r.problem, "") << r.method << " " << r.path;
  }

  // The time of the client and of the control plane that checks its stamps.
  FakeClock fakeClock;
  LogCapture log;
  qx::testing::FakeControlPlane cp{testToken, fakeClock};
  TestWorkerClient worker{fakeClock};
  ChannelParams channelParams;
};

inline qx::testing::FakeControlPlane::Reply replyOf(int status, std::string body) {
  qx::testing::FakeControlPlane::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace qx::server::cptest
