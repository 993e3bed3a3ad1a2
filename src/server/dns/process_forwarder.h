// The forwarder of the program: started at start-up, stopped on quit. The
// backend owns one; its address is what the configuration assembly injects.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace qx::server {

class dnsForwarder;

class ProcessForwarder {
 public:
  ProcessForwarder() = default;
  // Stops a running forwarder.
  ~ProcessForwarder();
  ProcessForwarder(const ProcessForwarder&) = delete;
  ProcessForwarder& operator=(const ProcessForwarder&) = delete;

  // Starts the forwarder with the configured upstreams unless one runs.
  Error startDNSForwarder();
  // Takes the running forwarder out and stops it.
  void stopDNSForwarder();
  // "127.0.0.1:port" of the running forwarder, or empty.
  std::string dnsForwarderAddr() const;

 private:
  mutable std::mutex mu_;  // dnsFwdMu
  std::shared_ptr<dnsForwarder> fwd_;
};

}  // namespace qx::server
