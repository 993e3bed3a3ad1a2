#include "server/health/side_probes.h"

#include <string>

#include "common/http_client.h"
#include "common/settings.h"
#include "platform/net.h"
#include "platform/tls_roots.h"

namespace qx::server {

namespace {

std::string domesticCheckURL() {
  auto urls = settings::checkURLs();
  return urls.empty() ? std::string() : urls[0];
}

}  // namespace

bool internetOK() {
  auto urls = settings::checkURLs();
  for (size_t i = 0; i < urls.size() && i < 2; ++i) {
    HttpRequest req;
    req.url = urls[i];
    req.timeout = internetCheckTimeout;
    req.addStoreRoots = platform::addSystemStoreRoots;
    auto r = httpDo(req);
    if (r.ok() && (r.response.status == 200 || r.response.status == 204)) return true;
  }
  return false;
}

bool proxyOK(std::chrono::milliseconds timeout) {
  auto addr = net::Addr::parse(settings::proxyCheckAddr());
  if (!addr.ok()) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = net::tcpConnect(addr.value, timeout);
  if (!conn.ok()) return false;
  auto left = std::chrono::duration_cast<net::Millis>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  net::Socket& s = conn.value;
  if (s.setSendTimeout(left) || s.setRecvTimeout(left)) return false;
  std::string req = "GET " + domesticCheckURL() + " HTTP/1.0\r\nHost: x\r\n\r\n";
  if (s.sendAll(req.data(), req.size())) return false;
  char buf[64];
  auto n = s.recvSome(buf, sizeof buf);
  return n.ok() && n.value > 0;
}

InternetCheck::InternetCheck(const Clock& clock, const ProcessSettings& settings)
    : clock_(clock), settings_(settings) {}

void InternetCheck::refreshInternetOK() {
  bool ok = settings_.simulateMode ? true : proxyOK(proxyCheckTimeout);
  std::lock_guard<std::mutex> l(mu_);
  ok_ = ok;
  stamp_ = clock_.now();
}

bool InternetCheck::cachedInternetOK() const {
  std::lock_guard<std::mutex> l(mu_);
  return stamp_.has_value() && ok_;
}

}  // namespace qx::server
