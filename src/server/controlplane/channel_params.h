// Parameters of the Trojan and Hysteria2 channels as the control plane last
// delivered them. Each store holds an immutable record (or none) behind its
// own reader/writer lock; readers get copies.
#pragma once

#include <optional>
#include <string>

namespace qx::server {

// trojanCfg and hy2Cfg share this shape; JSON keys "server", "port",
// "password", "server_name", "insecure".
struct tlsChannelCfg {
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string ServerName;  // TLS server name; empty leaves it to the server address
  bool Insecure = false;   // skip certificate verification
  bool operator==(const tlsChannelCfg&) const = default;
};
using trojanCfg = tlsChannelCfg;
using hy2Cfg = tlsChannelCfg;

void setTrojan(const std::string& server, int port, const std::string& password, const std::string& serverName,
               bool insecure);
void clearTrojan();
std::optional<trojanCfg> getTrojan();

void setHy2(const std::string& server, int port, const std::string& password, const std::string& serverName,
            bool insecure);
void clearHy2();
std::optional<hy2Cfg> getHy2();

}  // namespace qx::server
