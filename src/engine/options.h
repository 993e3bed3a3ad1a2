// The document decoded into what the engine builds from. Decoding validates
// everything that can be checked without the network: kinds against the
// registry, unique tags, and every exit a rule, "final" or DNS "detour" names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engine/logger.h"
#include "engine/registry.h"
#include "engine/route/rule.h"

namespace qx::engine {

struct InboundOptions {
  std::string kind;
  std::string tag;
  std::string listen;                // IP literal
  uint16_t listenPort = 0;           // 0: the system picks one
  std::string interfaceName;         // tun
  std::vector<std::string> address;  // tun: "172.19.0.1/30"
  int mtu = 0;                       // tun: 0 keeps the system's default
  std::string overrideAddress;       // direct
  uint16_t overridePort = 0;         // direct
  std::vector<std::string> network;  // direct: "tcp", "udp"

  // tun: how packets are carried, and the capture of the machine's traffic.
  std::string stack = "system";                  // the only stack: the system's own TCP
  bool autoRoute = false;                        // send the machine's traffic into the adapter
  bool strictRoute = false;                      // accepted; the capture is the same either way
  std::vector<std::string> routeExcludeAddress;  // prefixes that keep their normal route
  std::vector<std::string> exitServers;          // not from the document: the exits' servers (hosts), kept out too
};

// wireguard: one entry of "peers".
struct WireGuardPeerOptions {
  std::string address;  // host name or IP literal
  uint16_t port = 0;
  std::string publicKey;                // base64
  std::string preSharedKey;             // base64 or empty
  std::vector<std::string> allowedIPs;  // prefixes
  int persistentKeepalive = 0;          // seconds, 0: off
};

struct OutboundOptions {
  std::string kind;
  std::string tag;
  bool endpoint = false;      // listed under "endpoints"
  std::string bindInterface;  // direct
  std::string server;
  uint16_t serverPort = 0;
  std::string username;       // socks
  std::string password;       // socks, trojan
  std::string tlsServerName;  // trojan: "tls"."server_name"
  bool tlsInsecure = false;   // trojan: "tls"."insecure"

  // wireguard (endpoint)
  int mtu = 0;                       // 0: the default
  std::vector<std::string> address;  // the endpoint's own addresses in the tunnel: "10.0.0.2/32", "fd00::2/128"
  std::string privateKey;            // base64; never logged
  std::vector<WireGuardPeerOptions> peers;
  // Why these values cannot make a tunnel (a bad key or prefix, something
  // missing), or empty. Such an endpoint does not stop the start; its
  // connections fail with this reason.
  std::string wireguardProblem;
  // hysteria2 (also "password" and "tls"."server_name" / "insecure" above)
  uint64_t upMbps = 0;    // "up_mbps": checked, not used (the sender is BBR)
  uint64_t downMbps = 0;  // "down_mbps": the receive rate announced to the server
};

struct DNSServerOptions {
  std::string kind;
  std::string tag;
  std::string detour;
  std::string server;                                          // udp, tcp: an IP literal or a host name
  uint16_t serverPort = 0;                                     // udp, tcp: 0 means 53
  std::map<std::string, std::vector<std::string>> predefined;  // hosts: name -> IP literals
  // Not from the document: the interface a server without detour is reached
  // by (the engine's detected default interface, with auto_detect_interface).
  std::string bindInterface;
};

struct ServiceOptions {
  std::string kind;
  std::string tag;
};

struct ControllerOptions {
  bool enabled = false;
  std::string address;  // "127.0.0.1:9090"
  std::string secret;
};

struct Options {
  LogOptions log;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;  // "outbounds" then "endpoints"
  std::vector<route::Rule> rules;
  std::string finalTag;
  // route: keep every exit on the interface of the default route ("auto_detect_interface"),
  // or on a named one ("default_interface").
  bool autoDetectInterface = false;
  std::string defaultInterface;
  std::vector<DNSServerOptions> dnsServers;
  std::string dnsFinal;
  std::vector<ServiceOptions> services;
  ControllerOptions controller;
  // Things that do not stop the start but deserve a line in the log.
  std::vector<std::string> warnings;
};

// The tag of the exit added when a document has none.
inline constexpr std::string_view kImplicitDirectTag = "direct";

Result<Options> decodeOptions(std::string_view document, const Registry& registry);

}  // namespace qx::engine
