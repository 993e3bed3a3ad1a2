#include "server/controlplane/channel_params.h"

#include <mutex>

namespace qx::server {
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

}  // namespace qx::server
