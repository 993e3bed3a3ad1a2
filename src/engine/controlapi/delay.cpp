#include "engine/controlapi/delay.h"

#include <algorithm>

#include "common/format.h"
#include "engine/inbound/http_wire.h"

namespace qx::engine {

namespace {
using Clock = std::chrono::steady_clock;

// Rounds towards zero: with under 1 ms to go this gives 0, which the callers treat as expired.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}
}  // namespace

Error validDelayURL(const std::string& url) {
  auto t = http::parseAbsoluteTarget(url);
  return t.ok() ? Error() : t.err;
}

DelayOutcome measureDelay(Outbound& out, const std::string& url, std::chrono::milliseconds timeout,
                          const std::atomic<bool>& abort, Interrupter& interrupter) {
  DelayOutcome r;
  auto t = http::parseAbsoluteTarget(url);
  if (!t.ok()) {
    r.err = t.err;
    return r;
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto timedOut = [&](Error e) {
    r.timedOut = true;
    r.err = std::move(e);
    return r;
  };

  auto s = out.dialTcp(t.value.dest, DialControl{timeout, &abort});
  if (!s.ok()) {
    if (net::isTimeoutCode(s.err.code()) || left(deadline).count() <= 0) return timedOut(s.err);
    r.err = s.err;
    return r;
  }
  net::Socket& sock = s.value;
  auto watch = interrupter.watch(sock);
  const std::string req = "GET " + t.value.path + " HTTP/1.1\r\nHost: " + t.value.authority +
                          "\r\nUser-Agent: qx-engine\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (left(deadline).count() <= 0) return timedOut(Error::make("timeout"));
  if (auto err = sock.setSendTimeout(std::max(left(deadline), std::chrono::milliseconds(1)))) {
    r.err = err;
    return r;
  }
  if (auto err = sock.sendAll(req.data(), req.size())) {
    if (net::isTimeoutCode(err.code())) return timedOut(err);
    r.err = err;
    return r;
  }
  // Any HTTP reply counts: the exit carried the request and the answer.
  std::string got;
  char buf[512];
  while (got.size() < 5) {
    auto l = left(deadline);
    if (l.count() <= 0) return timedOut(Error::make("timeout"));
    if (auto err = sock.setRecvTimeout(l)) {
      r.err = err;
      return r;
    }
    auto n = sock.recvSome(buf, sizeof buf);
    if (!n.ok()) {
      if (net::isTimeoutCode(n.err.code())) return timedOut(n.err);
      r.err = n.err;
      return r;
    }
    if (n.value == 0) {
      r.err = Error::make("connection closed before any reply");
      return r;
    }
    got.append(buf, n.value);
  }
  if (got.compare(0, 5, "HTTP/") != 0) {
    r.err = Error::make("the reply is not HTTP");
    return r;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  r.delayMs = static_cast<int>(std::max<int64_t>(1, ms));  // a zero delay reads as a failure to the host
  return r;
}

}  // namespace qx::engine
