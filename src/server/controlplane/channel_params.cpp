/*
 * Holds the latest parameters of two channels in two separate stores of the same class. Setters
 * replace a whole record and getters copy it out, so a reader sees one complete delivery or none.
 * The stores have independent locks, so reading both gives no common snapshot.
 */
#include "server/controlplane/channel_params.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qx::server {
namespace {

class ParamStore {
 public:
  void set(tlsChannelCfg cfg) {
    // Built before locking, so readers are not held up by the allocation.
    auto next = std::make_shared<const tlsChannelCfg>(std::move(cfg));
    std::unique_lock l(mu_);
    cfg_ = std::move(next);
  }
  void clear() {
    std::unique_lock l(mu_);
    cfg_.reset();
  }
  std::optional<tlsChannelCfg> get() const {
    std::shared_lock l(mu_);
    if (!cfg_) return std::nullopt;
    // The copy is made while the shared lock is held, and the caller may keep it after a later set
    // or clear.
    return *cfg_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const tlsChannelCfg> cfg_;
};

ParamStore trojanStore, hy2Store;

}  // namespace

void setTrojan(const std::string& server, int port, const std::string& password, const std::string& serverName,
               bool insecure) {
  trojanStore.set(tlsChannelCfg{server, port, password, serverName, insecure});
}
void clearTrojan() { trojanStore.clear(); }
std::optional<trojanCfg> getTrojan() { return trojanStore.get(); }

void setHy2(const std::string& server, int port, const std::string& password, const std::string& serverName,
            bool insecure) {
  hy2Store.set(tlsChannelCfg{server, port, password, serverName, insecure});
}
void clearHy2() { hy2Store.clear(); }
std::optional<hy2Cfg> getHy2() { return hy2Store.get(); }

}  // namespace qx::server
