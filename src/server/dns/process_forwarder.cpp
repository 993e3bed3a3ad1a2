#include "server/dns/process_forwarder.h"

#include "common/settings.h"
#include "server/dns/forwarder.h"
#include "server/shell/log.h"

namespace qx::server {

ProcessForwarder::~ProcessForwarder() { stopDNSForwarder(); }

Error ProcessForwarder::startDNSForwarder() {
  std::lock_guard<std::mutex> l(mu_);
  if (fwd_) return {};
  auto fwd = dnsForwarder::create(settings::dnsUpstreams());
  if (Error err = fwd->start()) return err;
  fwd_ = fwd;
  std::string order;
  for (const auto& u : fwd->upstreams()) order += (order.empty() ? "" : " -> ") + u;
  logMsg("[DNS] 本地转发器已启动 %s (顺序: %s)", fwd->addr(), order);
  return {};
}

void ProcessForwarder::stopDNSForwarder() {
  std::shared_ptr<dnsForwarder> fwd;
  {
    std::lock_guard<std::mutex> l(mu_);
    fwd.swap(fwd_);
  }
  if (!fwd) return;
  fwd->stop();
  // Queries in flight end within their upstreams' time limits; waiting for
  // them means no thread of the forwarder outlives the stop.
  (void)fwd->waitIdle(dnsFwdTimeout * static_cast<int>(fwd->upstreams().size()) + std::chrono::seconds(1));
}

std::string ProcessForwarder::dnsForwarderAddr() const {
  std::lock_guard<std::mutex> l(mu_);
  return fwd_ ? fwd_->addr() : std::string();
}

}  // namespace qx::server
