// The monitoring threads: the health loop, the side probes and the game
// connection sampler, started once and ended together by one stop signal
// that the watchdog and the switch loop also obey.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/loop.h"
#include "server/health/game_conn.h"
#include "server/health/health_record.h"
#include "server/health/quality.h"
#include "server/health/side_probes.h"
#include "server/health/traffic.h"

namespace qx::server {

inline constexpr std::chrono::seconds healthPeriod{15};
inline constexpr std::chrono::seconds sideProbePeriod{10};

struct Services;

// Runs the loops over the records it is given; its threads are joined by
// stopHealthMonitor and by its destructor.
class HealthMonitor {
 public:
  // warp: the WARP exit the measurements report to; kernel: which exit the
  // "wg" channel is.
  HealthMonitor(TunnelState& tunnel, KernelTunnelView kernel, const CoreAPI& core, HealthRecord& record,
                QualityProbe& quality, GameFlowCache& gameFlow, InternetCheck& internet, GameConnLog& gameConns,
                WarpState& warp);
  // Closes the signal, joins the threads and waits for immediate refreshes in flight.
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // The monitors' stop signal; closed at quit.
  StopSignal& healthStop();
  // Starts the three threads once; nothing after a stop.
  void startHealthMonitor();
  // Closes healthStop when the monitors were started and joins their
  // threads; a later start does nothing.
  void stopHealthMonitor();

  // One refresh of the record from the session record, the probes and the core's traffic.
  void refreshHealth();
  // A refresh now, logged, with its failure caught.
  void refreshHealthNow(const std::string& why);

  // One guarded pass of each loop.
  void healthCycle();
  void sideProbeCycle();
  void gameConnCycle();

 private:
  TunnelState& tunnel_;
  const KernelTunnelView kernel_;
  const CoreAPI& core_;
  HealthRecord& record_;
  QualityProbe& quality_;
  GameFlowCache& gameFlow_;
  InternetCheck& internet_;
  GameConnLog& gameConns_;
  WarpState& warp_;

  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable refreshDone_;
  int refreshing_ = 0;    // immediate refreshes in flight, on their callers' threads
  bool once_ = false;     // start-up happened or was given up
  bool started_ = false;  // the threads were started
  std::vector<std::thread> threads_;
};

// The health subsystem: the records the status and the channel choice read,
// and the monitor that keeps them current from what the core reports.
struct Health {
  // tunnel: the session record the measurements read; warp: the WARP exit
  // they report to; both outlive health; settings: the simulation switch of
  // the internet check; kernel: which exit the "wg" channel is.
  Health(TunnelState& tunnel, const Clock& clock, const CoreAPI& core, const ProcessSettings& settings, WarpState& warp,
         KernelTunnelView kernel, std::chrono::milliseconds qualityPauseBetween = qualityPause);
  TunnelState& tunnel;
  const CoreAPI& core;  // what the monitors ask; the switch loop's probes ask it too
  const KernelTunnelView kernel;
  HealthRecord record;
  QualityProbe quality;
  GameFlowCache gameFlow;
  InternetCheck internet;
  GameConnLog gameConns;
  HealthMonitor monitor;
};

// Fills the status sources and the monitors' start and stop steps of s from
// health, which outlives every use.
void fillHealthServices(Services& s, Health& health);

}  // namespace qx::server
