// Shared set-up of the port learner tests: a captured backend log, a fake
// tool runner answering recorded PowerShell and tasklist outputs, the HTTPS
// fake control plane as the report destination, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/format.h"
#include "fixtures/controlplane/fake_control_plane.h"
#include "server/controlplane/cp_test_support.h"
#include "server/controlplane/worker_client.h"
#include "server/learn/port_learner.h"
#include "server/shell/log.h"
#include "server/shell/process_settings.h"
#include "server/shell/runner.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"
#include "support/test_support.h"

namespace qx::server::learntest {

// A recorded tool output from tests/fixtures/learn/.
inline std::string recorded(const std::string& name) {
  const char* src = std::getenv("QX_SOURCE_DIR");
  EXPECT_NE(src, nullptr);
  return qx::testing::readFile(std::string(src ? src : ".") + "/tests/fixtures/learn/" + name);
}

// The backend log, with the learner's own views of it.
class LogCapture : public cptest::LogCapture {
 public:
  // The messages that start with "[LEARN]".
  std::vector<std::string> learnLines() const {
    std::vector<std::string> out;
    for (auto& m : messages()) {
      if (m.rfind("[LEARN]", 0) == 0) out.push_back(m);
    }
    return out;
  }
  size_t count(const std::string& message) const {
    auto m = messages();
    return std::count(m.begin(), m.end(), message);
  }
  // Polls until the message was logged `times` times.
  bool waitFor(const std::string& message, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(message) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Stands in for powershell and tasklist. Scans answer from a queue of
// outputs (then from the standing one); tasklist answers per image name,
// "not found" for names without an entry. Every call is recorded.
class FakeTools {
 public:
  struct Call {
    std::chrono::milliseconds limit;
    std::string program;
    std::vector<std::string> args;
  };

  void scanOnce(ToolOutput out) {
    std::lock_guard<std::mutex> l(mu_);
    scans_.push_back(std::move(out));
  }
  void scanAlways(ToolOutput out) {
    std::lock_guard<std::mutex> l(mu_);
    standingScan_ = std::move(out);
  }
  void tasklistFor(const std::string& image, ToolOutput out) {
    std::lock_guard<std::mutex> l(mu_);
    tasklist_[image] = std::move(out);
  }
  // Called at the start of every run (to block, throw or count).
  void onCall(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
  }

  cmdFunc runner() {
    return [this](std::chrono::milliseconds limit, const std::string& program, const std::vector<std::string>& args) {
      Call call{limit, program, args};
      std::function<void(const Call&)> hook;
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(call);
        hook = hook_;
      }
      if (hook) hook(call);
      std::lock_guard<std::mutex> l(mu_);
      if (program == "powershell") {
        if (!scans_.empty()) {
          ToolOutput out = scans_.front();
          scans_.pop_front();
          return out;
        }
        return standingScan_;
      }
      if (program == "tasklist" && args.size() == 3 && args[1].rfind("IMAGENAME eq ", 0) == 0) {
        auto it = tasklist_.find(args[1].substr(13));
        if (it != tasklist_.end()) return it->second;
        return ToolOutput{recorded("tasklist_none.txt"), {}};
      }
      return ToolOutput{"", Error::make("unexpected tool " + program)};
    };
  }

  std::vector<Call> calls(const std::string& program) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.program == program) out.push_back(c);
    }
    return out;
  }
  size_t count(const std::string& program) const { return calls(program).size(); }

 private:
  mutable std::mutex mu_;
  std::deque<ToolOutput> scans_;
  ToolOutput standingScan_{"", {}};
  std::map<std::string, ToolOutput> tasklist_;
  std::function<void(const Call&)> hook_;
  std::vector<Call> calls_;
};

inline constexpr const char* testToken = "learn-token";

inline qx::testing::FakeControlPlane::Reply replyOf(int status, std::string body) {
  qx::testing::FakeControlPlane::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A document whose capture is the TUN inbound (full mode).
inline Json tunDocument() {
  return Json::parse(R"({"inbounds": [{"type": "tun", "tag": "tun-in"}, {"type": "mixed", "tag": "mixed-in"}]})");
}

// A learner wired to the fakes: reports go to the fake control plane with
// the session token, tools to FakeTools, the core counts as up (coreUp), and
// the learner, its session record, its client and the control plane share one FakeClock.
class LearnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cp.startError(), "");
    setenv("QX_CA_FILE", cp.caFile().c_str(), 1);
    ASSERT_FALSE(worker.client().setWorkerBase(cp.baseURL()));
    cp.reply(pathReportPorts, replyOf(200, R"({"ok": true, "accepted": 1})"));
    tunnel.setToken(testToken);
    freshLearner();
  }
  void TearDown() override {
    // Loop threads end before the fakes they use go away.
    learner.reset();
    unsetenv("QX_CA_FILE");
  }

  // The bodies of the port reports the control plane received, in order.
  std::vector<std::string> reportBodies() const {
    std::vector<std::string> out;
    for (const auto& r : cp.received(pathReportPorts)) out.push_back(r.body);
    return out;
  }
  void expectAllSigned() const {
    for (const auto& r : cp.received()) EXPECT_EQ(r.problem, "") << r.method << " " << r.path;
  }

  // A new learner in place of the current one (whose loops end first).
  void freshLearner() {
    learner.reset();
    learner.emplace(
        tunnel, worker.client(), tools.runner(), [this] { return coreUp(); }, fakeClock, settings);
  }

  // The time of the learner, of what it reports through and of the control plane.
  FakeClock fakeClock;
  LogCapture log;
  TunnelState tunnel{fakeClock};  // the session record whose token the reports carry
  ProcessSettings settings;       // online: the reports go out
  qx::testing::FakeControlPlane cp{testToken, fakeClock};
  cptest::TestWorkerClient worker{fakeClock};
  FakeTools tools;
  std::function<bool()> coreUp = [] { return true; };
  std::optional<PortLearner> learner;
};

inline ToolOutput okOutput(std::string text) { return ToolOutput{std::move(text), {}}; }

}  // namespace qx::server::learntest
