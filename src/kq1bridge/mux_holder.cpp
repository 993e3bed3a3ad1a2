/*
 * Keeps one multiplexer for CONNECT handlers to share; a null from getMux sends the caller to a
 * session of its own. One mutex guards the pointer and the give-up flag, and nothing here clears
 * that flag again.
 */
#include "kq1bridge/mux_holder.h"

namespace qx::kq1bridge {

kq1::MuxPtr MuxHolder::getMux() {
  std::lock_guard<std::mutex> l(mu_);
  if (dead_ || ctx_.stopping) return nullptr;
  if (m_ && !m_->Dead()) return m_;
  m_.reset();
  auto m = kq1::DialMux(ctx_.server, ctx_.psk, ctx_.timings.mux);
  if (!m.ok()) {
    ctx_.log.printf("mux 会话建立失败 (退回每连接一会话): %v", m.err);
    return nullptr;
  }
  m_ = m.value;
  return m_;
}

void MuxHolder::markMuxUnsupported() {
  kq1::MuxPtr old;
  {
    std::lock_guard<std::mutex> l(mu_);
    dead_ = true;
    old.swap(m_);
    if (old) old->Close();
  }
  ctx_.log.printf("mux 不被对端支持 (旧中继?) -> 固定退回每连接一会话");
}

void MuxHolder::clearIf(const kq1::MuxPtr& m) {
  std::lock_guard<std::mutex> l(mu_);
  // Another thread may already have redialled, so a late report about an old multiplexer must not
  // drop its replacement.
  if (m_ == m) m_.reset();
}

void MuxHolder::close() {
  kq1::MuxPtr old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old.swap(m_);
  }
  if (old) old->Close();
}

bool MuxHolder::unsupported() const {
  std::lock_guard<std::mutex> l(mu_);
  return dead_;
}

kq1::MuxPtr MuxHolder::held() const {
  std::lock_guard<std::mutex> l(mu_);
  return m_;
}

}  // namespace qx::kq1bridge
