#include "server/controlplane/channel_exits.h"

#include "common/format.h"
#include "server/config/base_transforms.h"
#include "server/config/channels.h"
#include "server/config/document.h"
#include "server/controlplane/device_key.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

Json tlsOutbound(const char* type, const char* tag, const tlsChannelCfg& c) {
  Json tls{{"enabled", true}, {"insecure", c.Insecure}};
  if (!c.ServerName.empty()) tls["server_name"] = c.ServerName;
  return Json{{"type", type},           {"tag", tag},           {"server", c.Server}, {"server_port", c.Port},
              {"password", c.Password}, {"tls", std::move(tls)}};
}

}  // namespace

// 0 becomes 1280, 1500 becomes 1400, and 1320 passes unchanged.
int clampMTU(int mtu) {
  if (mtu < wgMinMTU) return wgMinMTU;
  if (mtu > wgMaxMTU) return wgMaxMTU;
  return mtu;
}

BuiltDocument buildWGEndpoint(DeviceKeyStore& keys, const ChannelParams& params, const Json& doc,
                              const std::optional<wgConfig>& wg) {
  if (!wg) return {doc, Error::make("无隧道参数")};
  if (wg->Local) return {doc, {}};
  auto key = keys.loadOrCreateKey();
  if (!key.ok()) return {doc, errorf("取私钥失败: %w", key.err)};

  Json allowed = Json::array();
  for (const auto& p : wg->AllowedIPs) allowed.push_back(p);
  if (allowed.empty()) allowed = Json::array({"0.0.0.0/0", "::/0"});
  int keepalive = wg->Keepalive > 0 ? wg->Keepalive : wgDefaultKeepalive;
  Json peer{{"address", wg->Endpoint.Host},
            {"port", wg->Endpoint.Port},
            {"public_key", wg->PeerPublicKey},
            {"allowed_ips", std::move(allowed)},
            {"persistent_keepalive_interval", keepalive}};
  Json ep{{"type", "wireguard"},           {"tag", tagWGEndpoint},
          {"mtu", clampMTU(wg->MTU)},      {"address", Json::array({fmt("%s/32", wg->WGIP)})},
          {"private_key", key.value.priv}, {"peers", Json::array({std::move(peer)})}};

  std::vector<Json> endpoints{std::move(ep)};
  for (const Json* e : objsOf(doc, "endpoints"))
    if (strOf(*e, "tag") != tagWGEndpoint) endpoints.push_back(*e);
  Json out = deepCopy(doc);
  if (!out.is_object()) out = Json::object();  // only an object can carry exits
  setObjs(out, "endpoints", std::move(endpoints));
  auto appendOutbound = [&out](Json o) {
    const Json* list = lookup(out, "outbounds");
    out["outbounds"] = appendObjs(list ? *list : Json(), std::move(o));
  };

  if (auto t = params.trojan.get()) {
    appendOutbound(buildTrojanOutbound(*t));
    logMsg("[TJ] 已装配 Trojan 备份通道 %s:%d", t->Server, t->Port);
  }
  if (auto h = params.hy2.get()) {
    appendOutbound(buildHysteria2Outbound(*h));
    logMsg("[HY2] 已装配 Hysteria2 通道 %s:%d (UDP, 无队头阻塞)", h->Server, h->Port);
  } else {
    logMsg("[HY2] Worker 未下发 hysteria2 参数, 该通道不可用");
  }
  return {std::move(out), {}};
}

Json buildTrojanOutbound(const trojanCfg& c) { return tlsOutbound("trojan", tagTrojan, c); }

Json buildHysteria2Outbound(const hy2Cfg& c) {
  Json o = tlsOutbound("hysteria2", tagHy2, c);
  o["up_mbps"] = 20;
  o["down_mbps"] = 100;
  return o;
}

}  // namespace qx::server
