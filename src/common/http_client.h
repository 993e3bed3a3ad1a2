// The one outgoing HTTP client (noProxyClient): never a proxy, not even one
// from the environment (unless a request asks for the environment's); never follows a redirect (a 3xx is the result);
// one limit covers the whole exchange, connect to the end of the body.
// HTTPS trusts OpenSSL's files, the store a request brings (the system's, from
// the platform layer) and the bundle named by QX_CA_FILE.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

struct ssl_ctx_st;

namespace qx {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};
  size_t maxBody = 0;  // bytes of body read; the rest is never read (0 reads everything)
  // Let the environment's proxy settings (http_proxy, HTTPS_PROXY, NO_PROXY...)
  // apply, for outside services that a user may reach only through a proxy.
  bool useEnvProxy = false;
  // Adds the roots of a certificate store kept outside files (Windows keeps
  // the system's so: platform::addSystemStoreRoots) to the HTTPS context.
  std::function<void(ssl_ctx_st* ctx)> addStoreRoots;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// Kinds of transport failure, for callers that explain them.
enum class HttpFailure { None, Timeout, Refused, Unreachable, Resolve, TLS, Other };

struct HttpResult {
  HttpResponse response;
  Error err;  // transport failure; an HTTP status is never an error here
  HttpFailure failure = HttpFailure::None;
  bool ok() const { return !err; }
};

HttpResult httpDo(const HttpRequest& req);

inline HttpResult httpGet(const std::string& url, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  return httpDo(r);
}

}  // namespace qx
