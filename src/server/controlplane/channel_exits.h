// The channel exits built from the control plane's parameters: the
// user-space WireGuard endpoint "wg-ep" and the Trojan and Hysteria2
// outbounds.
#pragma once

#include <optional>

#include "common/error.h"
#include "common/json.h"
#include "server/controlplane/channel_params.h"
#include "server/model/records.h"

namespace qx::server {

class DeviceKeyStore;

inline constexpr int wgMinMTU = 1280;
inline constexpr int wgMaxMTU = 1400;
inline constexpr int wgDefaultKeepalive = 25;

int clampMTU(int mtu);

struct BuiltDocument {
  Json doc;   // the new document, or the input unchanged on error
  Error err;  // "无隧道参数" or "取私钥失败: %w"
};

// A copy of doc with "wg-ep" first among the endpoints (an older "wg-ep"
// replaced, the others kept in order) and the Trojan and Hysteria2 outbounds
// appended when their parameters are known. Offline parameters leave the
// document as it is. The input is never modified. keys: the device's pair,
// whose private key the endpoint carries; params: the Trojan and Hysteria2
// parameters.
BuiltDocument buildWGEndpoint(DeviceKeyStore& keys, const ChannelParams& params, const Json& doc,
                              const std::optional<wgConfig>& wg);

Json buildTrojanOutbound(const trojanCfg& c);
Json buildHysteria2Outbound(const hy2Cfg& c);

}  // namespace qx::server
