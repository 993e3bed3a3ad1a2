/*
 * Splits absolute URLs with libcurl's URL parser and tells loopback hosts from others. The request
 * check builds on the split and also demands a host; the loopback test wants a bare address, which
 * is the form the split returns.
 */
#include "server/controlplane/url_check.h"

#include <curl/curl.h>

#include <memory>

#include "common/format.h"
#include "platform/net.h"
#include "server/config/text_rules.h"

namespace qx::server {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string part(CURLU* u, CURLUPart which) {
  char* p = nullptr;
  // curl allocates the string, so it is copied and then released with curl_free; a part that is
  // missing reads as empty.
  if (curl_url_get(u, which, &p, 0) != CURLUE_OK || !p) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

}  // namespace

Result<URLParts> parseURL(const std::string& raw) {
  // Runs before curl sees the text: a blank, control byte or DEL at any position is refused, while
  // bytes from 0x80 up pass this test.
  for (unsigned char c : raw)
    if (c <= 0x20 || c == 0x7f) return errorf("parse %q: invalid character in URL", raw);
  UrlHandle u(curl_url(), curl_url_cleanup);
  if (!u) return Error::make("curl_url failed");
  // The flag lets schemes that curl cannot transfer parse as well, so judging the scheme is left
  // to the caller.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return errorf("parse %q: %s", raw, curl_url_strerror(rc));
  URLParts out{part(u.get(), CURLUPART_SCHEME), part(u.get(), CURLUPART_HOST)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

Error checkRequestURL(const std::string& url) {
  auto p = parseURL(url);
  if (!p.ok()) return p.err;
  if (p.value.host.empty()) return errorf("parse %q: no host in request URL", url);
  return {};
}

bool isLocalHost(const std::string& host) {
  if (toLowerText(host) == "localhost") return true;
  auto a = net::Addr::fromIP(host, 0);
  if (!a.ok()) return false;
  auto b = a.value.ipBytes();
  if (b.size() == 4) return b[0] == 127;
  if (b.size() != 16) return false;
  bool mapped = true;  // ::ffff:a.b.c.d carries an IPv4 address
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

}  // namespace qx::server
