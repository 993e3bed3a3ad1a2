// The port learner: while a TUN session runs, counts the remote ports the
// session's games keep connecting to and reports those seen in enough
// rounds to the control plane, which turns approved ones into port rules.
// It also notes which launchers are running, for the status reply.
//
// One object owns the counts under its own lock; at most one learning loop at
// a time, a thin thread around learnLoopCycle on the clock it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/loop.h"
#include "server/learn/port_scan.h"
#include "server/shell/process_settings.h"

namespace qx::server {

inline constexpr std::chrono::seconds learnInterval{20};
// Rounds with a sighting before a port is reported (about a minute of play).
inline constexpr int learnThreshold = 3;
// How long the loop thread sleeps at most before it looks at the clock
// again, so a moved test clock is noticed promptly.
inline constexpr std::chrono::milliseconds learnPollSlice{200};

class TunnelState;
class WorkerClient;

// What a round logs about the ports it saw, and the signature that keeps the
// same observation from being logged twice.
struct Observation {
  std::string message;  // empty: nothing to log
  std::string signature;
};
Observation learnObserveStep(const PortNames& mapping, const std::set<int>& fresh, const std::set<int>& learned,
                             const std::string& previousSignature);

class PortLearner {
 public:
  // tunnel: the session record whose token the reports carry; worker: the
  // control plane the reports go to; tools: the runner of the scans; coreUp:
  // whether the proxy core runs (rounds wait for it); clock: the time the
  // loop reads; settings: offline mode, in which nothing is reported.
  PortLearner(TunnelState& tunnel, const WorkerClient& worker, cmdFunc tools, std::function<bool()> coreUp,
              const Clock& clock, const ProcessSettings& settings);
  // Stops every loop and waits for its thread.
  ~PortLearner();
  PortLearner(const PortLearner&) = delete;
  PortLearner& operator=(const PortLearner&) = delete;

  // Resets the counts and, for a document with a "tun" inbound and a
  // non-empty game set, starts the learning loop unless one runs (a rebuild
  // inside a session keeps the running loop and its games).
  void startPortLearner(const Json& doc, const GameNames& games);
  // Ends the running loop; a second call does nothing.
  void stopPortLearner();
  // Empties the set of ports reported since the last rebuild; gives how many
  // there were.
  size_t clearReportedPorts();
  // Ports reported since the last rebuild ("ports_reported").
  size_t reportedCount() const;
  // Launchers found running in the last round, sorted ("games_running").
  std::vector<std::string> gamesRunning() const;

  // One scan, count and report round for the given games.
  void learnRound(const GameNames& games);
  // One step of the loop: when the clock has reached `next`, moves it on by
  // whole periods and runs a round if the proxy core is up. Gives the time
  // left until `next`.
  std::chrono::nanoseconds learnLoopCycle(MonoTime& next, const GameNames& games);

  // True while a learning loop has not been told to stop.
  bool learnLoopRunning() const;
  // Waits for the threads of stopped loops to end.
  void joinStoppedPortLearners();

 private:
  struct Loop;
  static void joinAll(std::vector<std::unique_ptr<Loop>>& loops);
  void learnLoop(std::shared_ptr<StopSignal> cancel, std::shared_ptr<std::atomic<bool>> finished, GameNames games,
                 MonoTime next);

  TunnelState& tunnel_;
  const WorkerClient& worker_;
  const cmdFunc tools_;
  const std::function<bool()> coreUp_;
  const Clock& clock_;
  const ProcessSettings& settings_;
  mutable std::mutex mu_;                       // learnMu: everything below
  std::map<int, int> hits_;                     // learnHits: rounds with a sighting since the last empty round
  PortNames procs_;                             // learnProc: first name seen per port
  std::set<int> learned_;                       // reported since the last start or rebuild
  std::set<int> reported_;                      // reportedPorts: reported since the configuration was rebuilt
  std::string observeSig_;                      // learnObserveSig
  std::vector<std::string> running_;            // gamesRunning
  std::unique_ptr<Loop> loop_;                  // the loop not yet told to stop
  std::vector<std::unique_ptr<Loop>> stopped_;  // told to stop, thread not joined yet
};

}  // namespace qx::server
