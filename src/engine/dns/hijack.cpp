/*
 * Answers DNS queries in place of a remote server: send() resolves the query on the caller's
 * thread and queues the reply, and recv() waits for the queue, a time-out or interrupt().
 */
#include "engine/dns/hijack.h"

#include <cstring>

#include "engine/dns/message.h"
#include "engine/wrap.h"

namespace qx::engine::dns {

namespace {
constexpr size_t kMaxQueued = 64;  // replies nobody reads are dropped beyond this
}

Error HijackConn::send(const uint8_t* data, size_t len) {
  std::vector<uint8_t> query(data, data + len);
  auto q = parseQuestion(data, len);
  if (!q.ok()) return wrapError("dns hijack: not a query", q.err);
  // Runs without the lock, so recv() and interrupt() are not held up by a slow lookup. A flow
  // closed meanwhile discards the reply below.
  auto r = resolver_.exchange(query, ctl_);
  std::vector<uint8_t> reply = r.ok() ? std::move(r.value) : buildReply(data, q.value, kRcodeServFail, {});
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Error::make("dns hijack: closed");
  if (replies_.size() < kMaxQueued) replies_.push_back(std::move(reply));
  cv_.notify_one();
  return {};
}

Result<size_t> HijackConn::recv(uint8_t* buf, size_t len) {
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return closed_ || !replies_.empty(); };
  if (readTimeout_.count() > 0) {
    if (!cv_.wait_for(l, readTimeout_, ready)) return Error::withCode("dns hijack: i/o timeout", net::timeoutCode());
  } else {
    cv_.wait(l, ready);
  }
  // Queued replies are handed out even after interrupt(); the closed error comes once the queue is
  // empty.
  if (replies_.empty()) return Error::make("dns hijack: closed");
  auto reply = std::move(replies_.front());
  replies_.pop_front();
  // As with a datagram, what does not fit the buffer is lost.
  size_t n = std::min(len, reply.size());
  std::memcpy(buf, reply.data(), n);
  return n;
}

Error HijackConn::setReadTimeout(std::chrono::milliseconds t) {
  std::lock_guard<std::mutex> l(mu_);
  readTimeout_ = t;
  return {};
}

void HijackConn::interrupt() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace qx::engine::dns
