// The delay test: one real HTTP request through an exit, timed from the
// start of the dial to the first line of the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "common/error.h"
#include "engine/outbound/outbound.h"
#include "engine/runtime/interrupter.h"

namespace qx::engine {

struct DelayOutcome {
  int delayMs = 0;  // at least 1 when it worked
  bool timedOut = false;
  Error err;  // set when it did not work
};

// Only plain "http://" URLs are measured; check with validDelayURL first.
Error validDelayURL(const std::string& url);
DelayOutcome measureDelay(Outbound& out, const std::string& url, std::chrono::milliseconds timeout,
                          const std::atomic<bool>& abort, Interrupter& interrupter);

}  // namespace qx::engine
