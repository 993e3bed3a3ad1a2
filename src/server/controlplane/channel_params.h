// Parameters of the channels as the control plane last delivered them: the
// Trojan and Hysteria2 records here, the own relay's in relay_params.h, each
// in a RecordStore.
#pragma once

#include <string>

#include "server/controlplane/record_store.h"
#include "server/controlplane/relay_params.h"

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

using TLSChannelStore = RecordStore<tlsChannelCfg>;

// The delivered parameters of every channel. The backend owns one and gives
// it to what fills or reads it; tests make their own.
struct ChannelParams {
  TLSChannelStore trojan;
  TLSChannelStore hy2;
  RelayParams relay;
};

}  // namespace qx::server
