// Post-start verification: after every fresh start the capture adapter must
// exist and be enabled, and the core control API must answer.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "server/core/run_mode.h"

namespace qx::server {

inline constexpr std::chrono::seconds coreVerifyTimeout{3};
inline constexpr std::chrono::seconds coreVerifyClashTimeout{3};
inline constexpr std::chrono::milliseconds coreVerifyPoll{100};

// expected: the mode of the start; "full" must have a capture adapter. The
// waits' deadlines are read from clock.
std::pair<bool, std::string> verifyCoreAfterStart(const std::string& document, RunMode expected, const Clock& clock);
std::string tunIfaceNameFrom(const Json& document);
// Empty text when the adapter came up within the limit, otherwise the last reason.
std::string waitTunUp(const std::string& name, std::chrono::milliseconds limit, const Clock& clock);
// Asks the system itself where it can answer (Linux), netsh otherwise (Windows).
std::pair<bool, std::string> tunInterfaceUp(const std::string& name);
// The netsh query and its reading.
std::pair<bool, std::string> tunInterfaceUpNetsh(const std::string& name);
std::string waitClashUp(std::chrono::milliseconds limit, const Clock& clock);
std::pair<bool, std::string> clashCheck();
std::string clashErrWhy(const HttpResult& failed);
bool errnoIsRefused(const Error& err);
bool errnoIsUnreachable(const Error& err);

}  // namespace qx::server
