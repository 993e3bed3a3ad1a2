/*
 * Keeps the one DNS forwarder of the process behind a mutex, so that start, stop and address
 * lookup can come from different threads.
 */
#include "server/dns/process_forwarder.h"

#include <memory>
#include <mutex>

#include "common/settings.h"
#include "server/dns/forwarder.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

std::mutex dnsFwdMu;
std::shared_ptr<dnsForwarder> dnsFwd;

}  // namespace

Error startDNSForwarder() {
  std::lock_guard<std::mutex> l(dnsFwdMu);
  if (dnsFwd) return {};
  auto fwd = dnsForwarder::create(settings::dnsUpstreams());
  // The global is set only after a successful start, so a failed call leaves it empty and can be
  // repeated.
  if (Error err = fwd->start()) return err;
  dnsFwd = fwd;
  std::string order;
  for (const auto& u : fwd->upstreams()) order += (order.empty() ? "" : " -> ") + u;
  logMsg("[DNS] 本地转发器已启动 %s (顺序: %s)", fwd->addr(), order);
  return {};
}

void stopDNSForwarder() {
  std::shared_ptr<dnsForwarder> fwd;
  {
    std::lock_guard<std::mutex> l(dnsFwdMu);
    // Taken out under the lock but stopped outside it, since stop waits for the serve thread and
    // would hold up address lookups.
    fwd.swap(dnsFwd);
  }
  if (fwd) fwd->stop();
}

std::string dnsForwarderAddr() {
  std::lock_guard<std::mutex> l(dnsFwdMu);
  return dnsFwd ? dnsFwd->addr() : std::string();
}

}  // namespace qx::server
