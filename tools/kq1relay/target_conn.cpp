#include "kq1relay/target_conn.h"

#include "common/clock.h"
#include "kq1/errors.h"
#include "kq1/transport.h"

namespace qx::kq1relay {

TargetConn::TargetConn(std::shared_ptr<kq1::Endpoint> ep, std::string target, Framing f, bool refuse)
    : ep_(std::move(ep)), target_(std::move(target)), f_(std::move(f)), refuse_(refuse) {}

TargetConn::~TargetConn() {
  stop();
  if (pumpT_.joinable()) pumpT_.join();
  // The writer is started by the pump, so it is read only after the pump ended.
  if (writerT_.joinable()) writerT_.join();
}

void TargetConn::start() {
  pumpT_ = std::thread([this] { pump(); });
}

void TargetConn::fromClient(Bytes b) {
  if (!toTarget_.tryPush(std::move(b), kq1::Chan<Bytes>::Wake::Later) && !toTarget_.closed()) stop();
}

void TargetConn::clientClosed() {
  clientClosed_ = true;
  toTarget_.close();
}

void TargetConn::stop() {
  stopped_ = true;
  toTarget_.close();
  std::lock_guard<std::mutex> l(mu_);
  if (connected_) sock_.shutdownBoth();
}

bool TargetConn::sendReliable(const Bytes& m, bool urgent) {
  const ByteView v(m);
  return sendReliables(std::span<const ByteView>(&v, 1), urgent);
}

bool TargetConn::sendReliables(std::span<const ByteView> msgs, bool urgent) {
  return !ep_->SendReliablesWaiting(msgs, urgent, &stopped_);
}

bool TargetConn::sendRead(ByteView data) {
  framed_.clear();
  views_.clear();
  urgent_.clear();
  for (size_t off = 0; off < data.size(); off += kChunk) {
    const size_t len = std::min(kChunk, data.size() - off);
    framed_.push_back(f_.data(data.subspan(off, len)));
    // A thin stream's answers do not wait behind a bulk stream's window.
    urgent_.push_back(thin_.add(len, systemClock().now()));
  }
  for (const auto& m : framed_) views_.push_back(m);
  for (size_t i = 0; i < views_.size();) {
    size_t j = i + 1;
    while (j < views_.size() && urgent_[j] == urgent_[i]) ++j;
    if (!sendReliables(std::span<const ByteView>(views_).subspan(i, j - i), urgent_[i])) return false;
    i = j;
  }
  return true;
}

void TargetConn::pump() {
  Result<net::Socket> conn = Error::make("refused");
  if (!refuse_) {
    auto addr = kq1::resolveHostPort(target_);
    if (addr.ok()) conn = net::tcpConnect(addr.value, kTargetDialLimit);
  }
  if (!conn.ok() || stopped_) {
    sendReliable(f_.close());
    writerDone_ = true;  // never started
    pumpDone_ = true;
    return;
  }
  (void)conn.value.setNoDelay(true);  // refused, small writes only wait a little
  {
    std::lock_guard<std::mutex> l(mu_);
    sock_ = std::move(conn.value);
    connected_ = true;
    if (stopped_) sock_.shutdownBoth();
  }
  writerT_ = std::thread([this] { writer(); });
  sendReliable(f_.ok(), true);
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = sock_.recvSome(buf.data(), buf.size());
    if (!n.ok() || n.value == 0 || stopped_) break;
    if (!sendRead(ByteView(buf.data(), n.value))) break;
  }
  if (!stopped_) sendReliable(f_.close());
  pumpDone_ = true;
}

void TargetConn::writer() {
  std::vector<Bytes> more;
  Bytes out;  // kept, so a busy stream reuses its memory
  out.reserve(64 * 1024);
  while (auto b = toTarget_.pop()) {
    // What queued up meanwhile goes out in the same write.
    more.clear();
    ByteView all = *b;
    if (toTarget_.takeQueued(more, 48) > 0) {
      out.assign(b->begin(), b->end());
      for (const auto& m : more) out.insert(out.end(), m.begin(), m.end());
      all = out;
    }
    if (sock_.sendAll(all.data(), all.size())) break;
  }
  if (f_.halfClose && !stopped_) sock_.shutdownWrite();
  else sock_.shutdownBoth();
  writerDone_ = true;
}

}  // namespace qx::kq1relay
