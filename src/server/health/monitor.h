// The monitoring threads: the health loop, the side probes and the game
// connection sampler, started once per process and ended together by one
// stop signal that the watchdog and the switch loop also obey.
#pragma once

#include <chrono>

#include "common/loop.h"

namespace qx::server {

inline constexpr std::chrono::seconds healthPeriod{15};
inline constexpr std::chrono::seconds sideProbePeriod{10};

// The monitors' stop signal; closed at quit.
StopSignal& healthStop();
// Starts the three threads once per process; nothing after a stop.
void startHealthMonitor();
// Closes healthStop when the monitors were started; a later start does nothing.
void stopHealthMonitor();
// Waits for the monitor threads to end (after stopHealthMonitor).
void joinHealthMonitor();

// One guarded pass of each loop.
void healthCycle();
void sideProbeCycle();
void gameConnCycle();

// Installs the health operations into the control API and the channel seams.
void installHealth();

// Tests: closes the signal, waits for the threads to end, then forgets that
// the monitors ran, with a fresh stop signal.
void resetHealthMonitorForTest();

}  // namespace qx::server
