// In kernel tunnel mode a broken tunnel can hold the default route and take
// the machine offline. Every 15 s the watchdog checks for that, and for a
// tunnel whose handshake has died while the internet is unreachable, and
// gives the default route back to the physical adapter.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/loop.h"
#include "server/channel/health_snapshot.h"

namespace qx::server {

inline constexpr std::chrono::seconds watchInterval{15};
inline constexpr long long deadHandshakeSeconds = 180;

class KernelTunnel;
class TunnelState;

// Whether the internet answers through the core (the last proxy-path check).
using InternetOK = std::function<bool()>;
// Where the watchdog writes the health record of a tunnel it took down.
using SetHealth = std::function<void(const healthSnapshot&)>;

// One check, guarded: a fault is logged and swallowed. A tunnel found
// broken is uninstalled from tunnel, marked down in ts and recorded down
// through setHealth.
void watchdogCheck(TunnelState& ts, KernelTunnel& tunnel, const InternetOK& internetOK, const SetHealth& setHealth);
// The ticker around watchdogCheck on its own thread and clock, for one tunnel.
class Watchdog {
 public:
  // internetOK: the check a broken tunnel is judged by.
  Watchdog(TunnelState& ts, const Clock& clock, KernelTunnel& tunnel, InternetOK internetOK, SetHealth setHealth);
  // Joins the loop thread: its signal must have closed (the quit sequence
  // closes it before anything is torn down).
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs the check when `next` has come (moving it on by whole periods) and
  // returns the time until the next one.
  std::chrono::nanoseconds watchLoopCycle(MonoTime& next);
  // The ticker: the first check one period after the start, until stop closes.
  void watchLoop(StopSignal& stop);
  // Starts watchLoop on its own thread unless stop is already closed or a
  // loop runs. The signal must outlive the thread: waitWatchdogEnded joins it.
  void startWatchdog(StopSignal& stop);
  // Joins the loop thread after its signal closed (quit sequence, tests).
  void waitWatchdogEnded();

 private:
  void watchLoopFrom(StopSignal& stop, MonoTime next);

  TunnelState& ts_;
  const Clock& clock_;
  KernelTunnel& tunnel_;
  const InternetOK internetOK_;
  const SetHealth setHealth_;
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace qx::server
