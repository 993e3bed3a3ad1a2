// The own-relay channel in the backend: its settings, the "kq1-ep" outbound
// pointing at the local bridge, and the bridge child process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/platform.h"

namespace qx::server {

class RelayParams;

// Each read on every use; the environment wins over what the control plane
// delivered (the parameters in delivered).
std::string kq1Relay(const RelayParams& delivered);  // KQ1_RELAY, else the delivered relay
std::string kq1PSK(const RelayParams& delivered);    // KQ1_PSK, else the delivered key
std::string kq1BridgeAddr();                         // KQ1_BRIDGE, else "127.0.0.1:1080"
bool kq1Enabled(const RelayParams& delivered);       // a relay address is known

struct BridgeSplit {
  std::string host;
  int port = 0;
  bool ok = false;
};
BridgeSplit kq1BridgeSplit();

// Adds {"type":"socks","tag":"kq1-ep","server","server_port"} last in the
// outbounds, replacing any earlier "kq1-ep"; false when the channel is off or
// the bridge address is bad.
bool injectKQ1Outbound(const RelayParams& delivered, Json& doc);

// KQ1_BRIDGE_BIN, else "kq1bridge.exe" beside this program when present, else the bare name.
std::string kq1BridgeBinary();

// The bridge child process, one at a time, with the threads that read its
// output into the log.
class BridgeChild {
 public:
  BridgeChild() = default;
  // Kills a running bridge and waits for every watcher to end.
  ~BridgeChild();
  BridgeChild(const BridgeChild&) = delete;
  BridgeChild& operator=(const BridgeChild&) = delete;

  // Starts the bridge when the channel is on and none runs. The key reaches
  // the child through its environment (KQ1_PSK), never its command line.
  // delivered: the parameters the settings fall back on.
  void startKQ1Bridge(const RelayParams& delivered);
  // Kills the running bridge; its watcher clears the record when it has ended.
  void stopKQ1Bridge();
  bool kq1BridgeAlive() const;

 private:
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  void watch(std::shared_ptr<platform::Child> child, std::shared_ptr<std::atomic<bool>> ended);
  void awaitBridgeListening() const;

  mutable std::mutex mu_;  // held while starting, never while waiting
  std::shared_ptr<platform::Child> cmd_;
  bool running_ = false;
  std::mutex watchersMu_;
  std::vector<Watcher> watchers_;  // joined once ended, at the next start and at the end
};

// The sink of the bridge's output: every non-empty line becomes "[KQ1BRIDGE] %s".
size_t kq1BridgeLogWriter(const std::string& bytes);

}  // namespace qx::server
