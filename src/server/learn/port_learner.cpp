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
#include "server/shell/services.h"

namespace qx::server {
namespace {

// One learning loop. The thread shares only the signal, the flag and its
// own copy of the games, so the record can be dropped by whoever joins it.
struct LearnLoop {
  std::shared_ptr<StopSignal> cancel = std::make_shared<StopSignal>();  // learnCancel
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

struct LearnState {
  std::mutex mu;  // learnMu: everything below
  std::map<int, int> hits;      // learnHits: rounds with a sighting since the last empty round
  PortNames procs;              // learnProc: first name seen per port
  std::set<int> learned;        // reported since the last start or rebuild
  std::set<int> reported;       // reportedPorts: reported since the configuration was rebuilt
  std::string observeSig;       // learnObserveSig
  std::vector<std::string> running;  // gamesRunning
  std::unique_ptr<LearnLoop> loop;   // the loop not yet told to stop
  std::vector<std::unique_ptr<LearnLoop>> stopped;  // told to stop, thread not joined yet
};

// Never destroyed: a loop thread may still be in a round at process exit.
LearnState& learnState() {
  static auto* s = new LearnState;
  return *s;
}

void joinAll(std::vector<std::unique_ptr<LearnLoop>>& loops) {
  for (auto& l : loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  loops.clear();
}

bool hasTunInbound(const Json& doc) {
  for (const Json* in : objs(doc, "inbounds")) {
    if (strOf(*in, "type") == "tun") return true;
  }
  return false;
}

// `next` is fixed by the starter, so the first round falls one period after
// the start however late the thread gets going.
void learnLoop(std::shared_ptr<StopSignal> cancel, std::shared_ptr<std::atomic<bool>> finished, GameNames games,
               MonoTime next) {
  while (!cancel->stopped()) {
    auto left = learnLoopCycle(next, games);
    if (cancel->waitFor(std::min<std::chrono::nanoseconds>(left, learnPollSlice))) break;
  }
  finished->store(true);
}

}  // namespace

Observation learnObserveStep(const PortNames& mapping, const std::set<int>& fresh, const std::set<int>& learned,
                             const std::string& previousSignature) {
  if (mapping.empty() || !fresh.empty()) return {"", previousSignature};
  std::string sig;
  for (const auto& key : sortedPortKeys(mapping)) {
    if (!sig.empty()) sig += ' ';
    sig += key;
  }
  if (sig == previousSignature) return {"", previousSignature};
  bool allLearned = std::all_of(mapping.begin(), mapping.end(), [&](const auto& e) { return learned.count(e.first) > 0; });
  return {(allLearned ? "已学完, 无新端口: " : "观察中: ") + sig, sig};
}

void learnRound(const GameNames& games) {
  PortNames mapping = scanGamePorts(games);
  // The launcher check runs its tool outside the lock: the status reply
  // reads the same lock and must not wait for tasklist.
  std::vector<std::string> running = runningGameProcs();
  std::sort(running.begin(), running.end());

  auto& s = learnState();
  PortNames toReport;
  std::string message;
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (const auto& [port, name] : mapping) {
      ++s.hits[port];
      s.procs.emplace(port, name);
    }
    // A round without any game connection starts the counting over.
    if (mapping.empty()) s.hits.clear();
    std::set<int> fresh;
    for (const auto& [port, count] : s.hits) {
      if (count >= learnThreshold && !s.learned.count(port)) fresh.insert(port);
    }
    s.running = std::move(running);
    for (int port : fresh) toReport.emplace(port, s.procs[port]);
    Observation obs = learnObserveStep(mapping, fresh, s.learned, s.observeSig);
    s.observeSig = obs.signature;
    message = std::move(obs.message);
  }
  if (!message.empty()) logMsg("[LEARN] %s", message);
  if (toReport.empty()) return;

  // The report reads the token under the session lock, never under learnMu.
  auto sent = reportPortsToWorker(toReport);
  if (!sent) return;
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (const auto& e : *sent) {
      s.learned.insert(e.first);
      s.reported.insert(e.first);
    }
  }
  logMsg("[LEARN] 已上报: %s (审核通过后自动生效)", sortedPortKeys(*sent));
}

std::chrono::nanoseconds learnLoopCycle(MonoTime& next, const GameNames& games) {
  MonoTime now = clock().now();
  if (now < next) return next - now;
  // Ticks missed while a round ran long are dropped, not caught up.
  while (next <= now) next += learnInterval;
  if (services().coreUp()) {
    guardCycle([&] { learnRound(games); }, [](const std::string& what) { logMsg("[LEARN] 扫描异常: %v", what); });
  }
  MonoTime after = clock().now();
  return after < next ? next - after : std::chrono::nanoseconds(0);
}

void startPortLearner(const Json& doc, const GameNames& games) {
  auto& s = learnState();
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.hits.clear();
    s.procs.clear();
    s.learned.clear();
    s.observeSig.clear();
  }
  if (games.empty()) return;
  if (!hasTunInbound(doc)) {
    logMsg("[LEARN] 非 TUN 模式, 跳过端口学习");
    return;
  }
  std::vector<std::unique_ptr<LearnLoop>> ended;
  {
    std::lock_guard<std::mutex> l(s.mu);
    // Threads of stopped loops that have ended are joined here, so they do
    // not pile up over many sessions.
    auto firstRunning = std::stable_partition(s.stopped.begin(), s.stopped.end(),
                                              [](const auto& loop) { return loop->finished->load(); });
    std::move(s.stopped.begin(), firstRunning, std::back_inserter(ended));
    s.stopped.erase(s.stopped.begin(), firstRunning);
    if (!s.loop) {
      auto loop = std::make_unique<LearnLoop>();
      loop->thread = std::thread(learnLoop, loop->cancel, loop->finished, games, clock().now() + learnInterval);
      s.loop = std::move(loop);
    }
  }
  joinAll(ended);
  logMsg("[LEARN] 端口学习已启动 (%d 个游戏进程)", games.size());
}

void stopPortLearner() {
  auto& s = learnState();
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.loop) return;
  s.loop->cancel->stop();
  s.stopped.push_back(std::move(s.loop));
}

size_t clearReportedPorts() {
  auto& s = learnState();
  std::lock_guard<std::mutex> l(s.mu);
  size_t n = s.reported.size();
  s.reported.clear();
  return n;
}

size_t reportedCount() {
  auto& s = learnState();
  std::lock_guard<std::mutex> l(s.mu);
  return s.reported.size();
}

std::vector<std::string> gamesRunning() {
  auto& s = learnState();
  std::lock_guard<std::mutex> l(s.mu);
  return s.running;
}

bool learnLoopRunning() {
  auto& s = learnState();
  std::lock_guard<std::mutex> l(s.mu);
  return s.loop != nullptr;
}

void joinStoppedPortLearners() {
  std::vector<std::unique_ptr<LearnLoop>> stopped;
  {
    auto& s = learnState();
    std::lock_guard<std::mutex> l(s.mu);
    stopped.swap(s.stopped);
  }
  joinAll(stopped);
}

void resetPortLearnerForTest() {
  stopPortLearner();
  joinStoppedPortLearners();
  auto& s = learnState();
  std::lock_guard<std::mutex> l(s.mu);
  s.hits.clear();
  s.procs.clear();
  s.learned.clear();
  s.reported.clear();
  s.observeSig.clear();
  s.running.clear();
}

}  // namespace qx::server
