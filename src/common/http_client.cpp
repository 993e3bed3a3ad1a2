#include "common/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "common/format.h"
#include "common/settings.h"

namespace qx {
namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Sink {
  std::string* body;
  size_t max;
  bool full = false;  // the limit was reached with more body to come
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // A max of 0 means no limit. Otherwise the body never grows past max, so the subtraction cannot
  // wrap: with max 10, 8 bytes held and 5 arriving, room is 2 and the rest is dropped.
  size_t room = s->max == 0 ? len : std::min(len, s->max - s->body->size());
  s->body->append(data, room);
  if (room < len) {
    // Stop here: an endless body must not hold the exchange until its time limit.
    s->full = true;
    // Returning less than len makes libcurl stop with CURLE_WRITE_ERROR, which httpDo turns back
    // into success when full is set.
    return 0;
  }
  return len;
}

// Stores names in lowercase, so lookups must use lowercase too. A repeated name keeps its last
// value, and lines without a colon, such as the blank one ending the headers, are skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*h)[name] = value;
  }
  return size * n;
}

struct Trust {
  const std::function<void(SSL_CTX*)>& addStoreRoots;  // may be empty
  std::string caFile;                                  // empty: none
};

// libcurl loads the system's CA files itself; this adds the roots of the store
// the request brings (Windows keeps the system's outside files) and the extra
// CA bundle, when one is set.
CURLcode addRoots(CURL*, void* sslctx, void* trustPtr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* trust = static_cast<const Trust*>(trustPtr);
  if (trust->addStoreRoots) trust->addStoreRoots(ctx);
  if (trust->caFile.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_STORE_load_file(store, trust->caFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

HttpFailure classify(CURLcode rc, long osErrno) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST: return HttpFailure::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return HttpFailure::TLS;
    case CURLE_COULDNT_CONNECT:
      // The system error number separates causes that libcurl reports under one code.
      if (osErrno == ECONNREFUSED || osErrno == 10061) return HttpFailure::Refused;
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH || osErrno == 10051 || osErrno == 10065)
        return HttpFailure::Unreachable;
      return HttpFailure::Other;
    default: return HttpFailure::Other;
  }
}

// Turns GET into Get for the error text; the first letter is kept as given.
std::string methodWord(const std::string& m) {
  if (m.empty()) return "Get";
  std::string w;
  for (size_t i = 0; i < m.size(); ++i)
    w += static_cast<char>(i ? std::tolower(static_cast<unsigned char>(m[i])) : m[i]);
  return w;
}

}  // namespace

HttpResult httpDo(const HttpRequest& req) {
  static CurlInit init;
  HttpResult r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    r.err = Error::make("curl_easy_init failed");
    r.failure = HttpFailure::Other;
    return r;
  }
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&r.response.body, req.maxBody};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!req.useEnvProxy) {
    // An empty proxy and "*" in the no-proxy list keep environment proxies out.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.response.headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const Trust trust{req.addStoreRoots, settings::caFile()};
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addRoots);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust);
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR && sink.full) rc = CURLE_OK;  // the body was cut on purpose
  if (rc != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    r.failure = classify(rc, osErrno);
    r.err = Error::withCode(fmt("%s %q: %s", methodWord(method), req.url, why), static_cast<int>(osErrno));
    return r;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.response.status);
  return r;
}

}  // namespace qx
