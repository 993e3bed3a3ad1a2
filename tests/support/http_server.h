// Runs an HTTP(S) test server on a free loopback port in a background thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace qx::testing {

// Binds, starts serving and returns the port once the loop runs: a stop()
// that came before the loop started would be lost and join() would hang.
inline int serveInBackground(httplib::Server& server, std::thread& thread, const std::string& host = "127.0.0.1") {
  int port = server.bind_to_any_port(host);
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace qx::testing
