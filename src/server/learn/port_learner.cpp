#include "server/learn/port_learner.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/loop.h"
#include "server/config/document.h"
#include "server/learn/port_report.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

bool hasTunInbound(const Json& doc) {
  for (const Json* in : objs(doc, "inbounds")) {
    if (strOf(*in, "type") == "tun") return true;
  }
  return false;
}

}  // namespace

// One learning loop. The thread shares the signal, the flag and its own copy
// of the games; the learner outlives it (its destructor joins every loop).
struct PortLearner::Loop {
  std::shared_ptr<StopSignal> cancel = std::make_shared<StopSignal>();  // learnCancel
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

void PortLearner::joinAll(std::vector<std::unique_ptr<Loop>>& loops) {
  for (auto& l : loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  loops.clear();
}

PortLearner::PortLearner(TunnelState& tunnel, const WorkerClient& worker, cmdFunc tools, std::function<bool()> coreUp,
                         const Clock& clock, const ProcessSettings& settings)
    : tunnel_(tunnel),
      worker_(worker),
      tools_(std::move(tools)),
      coreUp_(std::move(coreUp)),
      clock_(clock),
      settings_(settings) {}

PortLearner::~PortLearner() {
  stopPortLearner();
  joinStoppedPortLearners();
}

// `next` is fixed by the starter, so the first round falls one period after
// the start however late the thread gets going.
void PortLearner::learnLoop(std::shared_ptr<StopSignal> cancel, std::shared_ptr<std::atomic<bool>> finished,
                            GameNames games, MonoTime next) {
  while (!cancel->stopped()) {
    auto left = learnLoopCycle(next, games);
    if (cancel->waitFor(std::min<std::chrono::nanoseconds>(left, learnPollSlice))) break;
  }
  finished->store(true);
}

Observation learnObserveStep(const PortNames& mapping, const std::set<int>& fresh, const std::set<int>& learned,
                             const std::string& previousSignature) {
  if (mapping.empty() || !fresh.empty()) return {"", previousSignature};
  std::string sig;
  for (const auto& key : sortedPortKeys(mapping)) {
    if (!sig.empty()) sig += ' ';
    sig += key;
  }
  if (sig == previousSignature) return {"", previousSignature};
  bool allLearned = std::all_of(mapping.begin(), mapping.end(),
                                [&](const auto& e) { return learned.count(e.first) > 0; });
  return {(allLearned ? "已学完, 无新端口: " : "观察中: ") + sig, sig};
}

void PortLearner::learnRound(const GameNames& games) {
  PortNames mapping = scanGamePorts(tools_, games);
  // The launcher check runs its tool outside the lock: the status reply
  // reads the same lock and must not wait for tasklist.
  std::vector<std::string> running = runningGameProcs(tools_);
  std::sort(running.begin(), running.end());

  PortNames toReport;
  std::string message;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [port, name] : mapping) {
      ++hits_[port];
      procs_.emplace(port, name);
    }
    // A round without any game connection starts the counting over.
    if (mapping.empty()) hits_.clear();
    std::set<int> fresh;
    for (const auto& [port, count] : hits_) {
      if (count >= learnThreshold && !learned_.count(port)) fresh.insert(port);
    }
    running_ = std::move(running);
    for (int port : fresh) toReport.emplace(port, procs_[port]);
    Observation obs = learnObserveStep(mapping, fresh, learned_, observeSig_);
    observeSig_ = obs.signature;
    message = std::move(obs.message);
  }
  if (!message.empty()) logMsg("[LEARN] %s", message);
  if (toReport.empty()) return;

  // The report reads the token under the session lock, never under learnMu.
  auto sent = reportPortsToWorker(worker_, tunnel_, toReport, settings_.localCfgPath);
  if (!sent) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& e : *sent) {
      learned_.insert(e.first);
      reported_.insert(e.first);
    }
  }
  logMsg("[LEARN] 已上报: %s (审核通过后自动生效)", sortedPortKeys(*sent));
}

std::chrono::nanoseconds PortLearner::learnLoopCycle(MonoTime& next, const GameNames& games) {
  MonoTime now = clock_.now();
  if (now < next) return next - now;
  // Ticks missed while a round ran long are dropped, not caught up.
  while (next <= now) next += learnInterval;
  if (coreUp_()) {
    guardCycle([&] { learnRound(games); }, [](const std::string& what) { logMsg("[LEARN] 扫描异常: %v", what); });
  }
  MonoTime after = clock_.now();
  return after < next ? next - after : std::chrono::nanoseconds(0);
}

void PortLearner::startPortLearner(const Json& doc, const GameNames& games) {
  {
    std::lock_guard<std::mutex> l(mu_);
    hits_.clear();
    procs_.clear();
    learned_.clear();
    observeSig_.clear();
  }
  if (games.empty()) return;
  if (!hasTunInbound(doc)) {
    logMsg("[LEARN] 非 TUN 模式, 跳过端口学习");
    return;
  }
  std::vector<std::unique_ptr<Loop>> ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Threads of stopped loops that have ended are joined here, so they do
    // not pile up over many sessions.
    auto firstRunning = std::stable_partition(stopped_.begin(), stopped_.end(),
                                              [](const auto& loop) { return loop->finished->load(); });
    std::move(stopped_.begin(), firstRunning, std::back_inserter(ended));
    stopped_.erase(stopped_.begin(), firstRunning);
    if (!loop_) {
      auto loop = std::make_unique<Loop>();
      loop->thread = std::thread(&PortLearner::learnLoop, this, loop->cancel, loop->finished, games,
                                 clock_.now() + learnInterval);
      loop_ = std::move(loop);
    }
  }
  joinAll(ended);
  logMsg("[LEARN] 端口学习已启动 (%d 个游戏进程)", games.size());
}

void PortLearner::stopPortLearner() {
  std::lock_guard<std::mutex> l(mu_);
  if (!loop_) return;
  loop_->cancel->stop();
  stopped_.push_back(std::move(loop_));
}

size_t PortLearner::clearReportedPorts() {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = reported_.size();
  reported_.clear();
  return n;
}

size_t PortLearner::reportedCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return reported_.size();
}

std::vector<std::string> PortLearner::gamesRunning() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

bool PortLearner::learnLoopRunning() const {
  std::lock_guard<std::mutex> l(mu_);
  return loop_ != nullptr;
}

void PortLearner::joinStoppedPortLearners() {
  std::vector<std::unique_ptr<Loop>> stopped;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped.swap(stopped_);
  }
  joinAll(stopped);
}

}  // namespace qx::server
