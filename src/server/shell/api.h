// The local control API: route table, method rule, request decoding, reply
// writer, the origin checks, and the handlers of status, log, token and quit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "server/shell/runner.h"

namespace httplib {
class Server;
}

namespace qx::server {

inline constexpr size_t maxBodyBytes = 1048576;

// Decodes a request body: anything that is not a JSON object reads as {}.
Json decodeBody(const std::string& body);

// The checks that keep web pages and rebinding sites off the API. Returns
// an error for a refused request, nothing for an allowed one.
//   host: the Host header ("" when absent); origin: the Origin header, with
//   hasOrigin telling whether it was sent; listenHost: host of the listen address.
Error checkRequestSource(const std::string& host, bool hasOrigin, const std::string& origin,
                         const std::string& listenHost);

class TunnelState;
struct Services;

// Handlers (reply objects), also called directly by tests; services: the
// subsystems' sources the status reports; tunnel: the session record the
// status reports and the token goes to; isAdmin: the rights the status reports.
Json handleStatus(const Services& services, TunnelState& tunnel, const AdminCheck& isAdmin);
Json handleLog();
Json handleSetToken(TunnelState& tunnel, const Json& req);
Json handleStartWG(const Json& req);
Json handleStopWG(const Json& req);

// Serves the API on addr ("host:port") until the listener fails; returns
// that failure. `onListening` runs once the socket is bound (tests).
class ControlAPI {
 public:
  // services: the session routes, the status sources and the quit sequence's
  // steps; tunnel: the session record of the status and token routes. Both
  // outlive the API.
  ControlAPI(const Services& services, TunnelState& tunnel, AdminCheck isAdmin);
  ~ControlAPI();
  // Binds and serves; blocks.
  Error serve(const std::string& addr);
  // Binds only; then call serveBound(). Lets tests learn a free port.
  Result<int> bind(const std::string& addr);
  Error serveBound();
  void stop();

  // POST "/api/quit": the first one starts the quit sequence on a thread this
  // object owns; the sequence ends with stop(), so the serving returns.
  Json handleQuit();
  // True once a quit sequence has started.
  bool quitStarted() const { return quitting_.load(); }

 private:
  void quitSequence();

  const Services& services_;
  TunnelState& tunnel_;
  const AdminCheck isAdmin_;
  std::unique_ptr<httplib::Server> server_;
  std::string listenHost_;
  std::once_flag quitOnce_;
  std::atomic<bool> quitting_{false};
  std::thread quitThread_;  // joined by the destructor
};

}  // namespace qx::server
