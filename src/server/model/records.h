// Records shared by several subsystems of the backend.
#pragma once

#include <string>
#include <vector>

namespace qx::server {

// One game of the user's list; JSON keys "process", "tier", "transport", "ports".
struct gameEntry {
  std::string Process;
  std::string Tier;
  std::string Transport;
  std::string Ports;
  bool operator==(const gameEntry&) const = default;
};

// The node serving the account; JSON keys "name", "region", "endpoint".
struct nodeInfo {
  std::string Name;
  std::string Region;
  std::string Endpoint;
};

// WireGuard tunnel parameters.
struct wgEndpointAddr {
  std::string Host;
  int Port = 0;
};
struct wgConfig {
  std::string WGIP;
  std::string PeerPublicKey;
  wgEndpointAddr Endpoint;
  int MTU = 0;
  int Keepalive = 0;
  std::vector<std::string> AllowedIPs;
  bool Enabled = false;
  bool Local = false;  // offline mode: the template carries the endpoint; never in JSON
};

}  // namespace qx::server
