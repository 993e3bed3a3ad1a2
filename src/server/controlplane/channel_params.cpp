#include "server/controlplane/channel_params.h"

#include <atomic>
#include <mutex>

namespace qx::server {
namespace {
std::atomic<ChannelParams*> paramsInUse{nullptr};
}  // namespace

void TLSChannelStore::set(tlsChannelCfg cfg) {
  auto next = std::make_shared<const tlsChannelCfg>(std::move(cfg));
  std::unique_lock l(mu_);
  cfg_ = std::move(next);
}

void TLSChannelStore::clear() {
  std::unique_lock l(mu_);
  cfg_.reset();
}

std::optional<tlsChannelCfg> TLSChannelStore::get() const {
  std::shared_lock l(mu_);
  if (!cfg_) return std::nullopt;
  return *cfg_;
}

void useChannelParams(ChannelParams* params) { paramsInUse.store(params); }
ChannelParams* channelParamsInUse() { return paramsInUse.load(); }

void setTrojan(const std::string& server, int port, const std::string& password, const std::string& serverName,
               bool insecure) {
  if (ChannelParams* p = channelParamsInUse())
    p->trojan.set(tlsChannelCfg{server, port, password, serverName, insecure});
}
void clearTrojan() {
  if (ChannelParams* p = channelParamsInUse()) p->trojan.clear();
}
std::optional<trojanCfg> getTrojan() {
  ChannelParams* p = channelParamsInUse();
  return p ? p->trojan.get() : std::nullopt;
}

void setHy2(const std::string& server, int port, const std::string& password, const std::string& serverName,
            bool insecure) {
  if (ChannelParams* p = channelParamsInUse()) p->hy2.set(tlsChannelCfg{server, port, password, serverName, insecure});
}
void clearHy2() {
  if (ChannelParams* p = channelParamsInUse()) p->hy2.clear();
}
std::optional<hy2Cfg> getHy2() {
  ChannelParams* p = channelParamsInUse();
  return p ? p->hy2.get() : std::nullopt;
}

}  // namespace qx::server
