// The own-relay channel in the backend: its settings, the "kq1-ep" outbound
// pointing at the local bridge, and the bridge child process.
#pragma once

#include <string>

#include "common/json.h"

namespace qx::server {

// Each read on every use; the environment wins over what the control plane delivered.
std::string kq1Relay();       // KQ1_RELAY, else the delivered relay
std::string kq1PSK();         // KQ1_PSK, else the delivered key
std::string kq1BridgeAddr();  // KQ1_BRIDGE, else "127.0.0.1:1080"
bool kq1Enabled();            // a relay address is known

struct BridgeSplit {
  std::string host;
  int port = 0;
  bool ok = false;
};
BridgeSplit kq1BridgeSplit();

// Adds {"type":"socks","tag":"kq1-ep","server","server_port"} last in the
// outbounds, replacing any earlier "kq1-ep"; false when the channel is off or
// the bridge address is bad.
bool injectKQ1Outbound(Json& doc);

// KQ1_BRIDGE_BIN, else "kq1bridge.exe" beside this program when present, else the bare name.
std::string kq1BridgeBinary();

// Starts the bridge when the channel is on and none runs. The key reaches the
// child through its environment (KQ1_PSK), never its command line.
void startKQ1Bridge();
// Kills the running bridge; its watcher clears the record when it has ended.
void stopKQ1Bridge();
bool kq1BridgeAlive();

// The sink of the bridge's output: every non-empty line becomes "[KQ1BRIDGE] %s".
size_t kq1BridgeLogWriter(const std::string& bytes);

}  // namespace qx::server
