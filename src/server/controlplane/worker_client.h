// The control-plane client ("Worker"): signed HTTPS calls for the game list
// and channel parameters, the device registration and the learned-port report.
// Every request carries the login token as a bearer token and an HMAC made
// with the same token.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "server/model/records.h"

namespace qx::server {

inline constexpr const char* pathWGConfig = "/api/wg-config";
inline constexpr const char* pathRegister = "/api/wg/register";
inline constexpr const char* pathReportPorts = "/api/report-ports";

inline constexpr size_t workerBodyLimit = 1048576;  // game list and registration replies
inline constexpr size_t reportBodyLimit = 65536;    // port-report replies

struct ChannelParams;
struct FetchResult;
struct portReport;

// The client of one control plane: its base URL, which starts as the
// configured default, and the calls built on it. The backend owns one and
// gives it to what calls the control plane; tests make their own.
class WorkerClient {
 public:
  // clock: what each request's signature is stamped with.
  explicit WorkerClient(const Clock& clock = systemClock()) : clock_(clock) {}
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  // The base URL every call is built on.
  std::string workerBase() const;
  // Replaces the base URL. Empty: no change. Refused with "面板地址无效: %s"
  // when the value is not a URL with a scheme and host, or when it is not
  // https and the host is not this machine (the token must never travel in
  // the clear). Trailing slashes are dropped.
  Error setWorkerBase(const std::string& raw);

  // Game list, node and channel parameters; a good reply's channel
  // parameters are stored in (or cleared from) params. An unreachable control
  // plane or a missing config route is ok with an explanatory message and no data.
  FetchResult fetchGames(ChannelParams& params, const std::string& token) const;
  // Registers the device's public key; the tunnel parameters whatever "ok" says.
  Result<wgConfig> registerPeer(const std::string& token, const std::string& pub) const;
  Error reportPorts(const std::string& token, const std::vector<portReport>& reports) const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::optional<std::string> baseOverride_;  // set by setWorkerBase
};

// The X-QX-VER, X-QX-TS and X-QX-SIGN headers for a request to path (the API
// path alone, never the base URL's own path) made at `at`.
std::vector<std::pair<std::string, std::string>> signHeaders(const std::string& token, const std::string& path,
                                                             WallTime at);

struct FetchResult {
  bool ok = false;
  std::string message;
  nodeInfo node;  // empty when the control plane named none
  std::vector<gameEntry> games;
};

struct portReport {
  std::string Process;
  std::string Port;  // "tcp:27015"
};

// True when an error text says the control plane itself could not be
// reached or refused (resolver, TCP or TLS setup, its HTTP status or error).
bool registerFailureIsControlPlane(const std::string& text);

}  // namespace qx::server
