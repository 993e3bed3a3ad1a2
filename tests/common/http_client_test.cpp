#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/http_client.h"
#include "fixtures/controlplane/fake_control_plane.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {
class HttpClientTest : public ::testing::Test {
 protected:
  // The routes are registered before the server starts on its thread, so no request can meet a
  // half-filled table.
  void SetUp() override {
    server.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("X-Test"), "text/plain");
    });
    // The body differs from that of /ok, so a client that followed the redirect would be noticed.
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/ok");
      res.set_content("moved", "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content("late", "text/plain");
    });
    // A proxy receives the full URL as the request target, while a direct request sends only the
    // path. This pattern therefore answers proxied requests only.
    server.Get(R"(http://.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("proxied " + req.target, "text/plain");
    });
    server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string chunk(4096, 'x');
        // Passing on the result of write ends the stream once the client has gone; otherwise the
        // provider would go on for good.
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    port = qx::testing::serveInBackground(server, thread);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // stop must come before join, because the thread ends only when the server does.
    server.stop();
    thread.join();
    // Environment variables belong to the whole process and would leak into later tests.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
  }
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string base;
};
}  // namespace

TEST_F(HttpClientTest, PlainExchangeWithHeadersAndBody) {
  HttpRequest req;
  req.url = base + "/ok";
  req.headers = {{"X-Test", "42"}};
  auto r = httpDo(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "hello 42");
  // Header names are looked up in lower case, whatever case the server sent.
  EXPECT_EQ(r.response.headers["content-type"], "text/plain");

  HttpRequest post;
  post.method = "POST";
  post.url = base + "/echo";
  post.body = R"({"a":1})";
  auto p = httpDo(post);
  // 201 instead of the usual 200 shows that the status comes from the server's answer.
  EXPECT_EQ(p.response.status, 201);
  EXPECT_EQ(p.response.body, post.body);
}

TEST_F(HttpClientTest, RedirectIsTheResult) {
  auto r = httpGet(base + "/redirect");
  // A 302 is a completed exchange, so ok() holds and the caller has to look at the status.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response.status, 302);
  EXPECT_EQ(r.response.body, "moved");
  EXPECT_EQ(r.response.headers["location"], "/ok");
}

TEST_F(HttpClientTest, EnvironmentProxiesAreIgnored) {
  // A proxy that does not exist: any use of it would fail the request.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(v, "http://127.0.0.1:9", 1);
  auto r = httpGet(base + "/ok");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.response.status, 200);
}

TEST_F(HttpClientTest, EnvironmentProxiesApplyWhenAsked) {
  // The proxy is this very server: a proxied request names the full URL as its target.
  int deadPort = qx::testing::freePort();
  // Nothing listens on this port, so only a request sent through the proxy can succeed.
  std::string target = "http://127.0.0.1:" + std::to_string(deadPort) + "/ok";
  std::string via = "http://127.0.0.1:" + std::to_string(port);
  for (const char* v : {"http_proxy", "HTTP_PROXY"}) setenv(v, via.c_str(), 1);
  for (const char* v : {"no_proxy", "NO_PROXY"}) setenv(v, "", 1);
  HttpRequest req;
  req.url = target;
  req.useEnvProxy = true;
  auto r = httpDo(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.response.body, "proxied " + target);
  // The same request without the proxy has to fail, which proves that the first answer came
  // through it.
  req.useEnvProxy = false;
  auto direct = httpDo(req);
  EXPECT_EQ(direct.failure, HttpFailure::Refused);  // nothing listens at the target itself
}

TEST_F(HttpClientTest, BodyLimitStopsAnEndlessBody) {
  HttpRequest req;
  req.url = base + "/endless";
  // The limit falls inside the third 4096-byte chunk, between 8192 and 12288, so the client has to
  // cut a chunk.
  req.maxBody = 10000;
  req.timeout = 5s;
  auto started = std::chrono::steady_clock::now();
  auto r = httpDo(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, std::string(10000, 'x'));
  // The bound lies below the 5 s timeout, so the test passes only if the limit ended the transfer,
  // not the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(HttpClientTest, LimitCoversTheWholeExchange) {
  // The connection succeeds at once and the handler then sleeps for 2 s, so the 300 ms must also
  // cover the wait for the answer.
  auto r = httpGet(base + "/slow", 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure, HttpFailure::Timeout);
  // The message names the method and the URL, so a log line shows which request failed.
  EXPECT_NE(r.err.message().find("Get \"" + base + "/slow\""), std::string::npos) << r.err.message();
}

TEST_F(HttpClientTest, RefusedConnectionCarriesItsCode) {
  int deadPort = qx::testing::freePort();  // nothing listens there any more
  auto r = httpGet("http://127.0.0.1:" + std::to_string(deadPort) + "/", 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure, HttpFailure::Refused);
  // The system's error number must survive next to the general Refused category.
  EXPECT_EQ(r.err.code(), ECONNREFUSED);
}

TEST_F(HttpClientTest, BodyLimitKeepsThePrefix) {
  HttpRequest req;
  req.url = base + "/ok";
  // This body is short and finite, unlike the endless one, yet cutting it is still a success that
  // keeps the first bytes.
  req.maxBody = 3;
  auto r = httpDo(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response.body, "hel");
}

// HTTPS trusts the roots the request's store adds, and without them the same
// server is refused: its certificate comes from a throw-away CA that no system
// file knows.
TEST(HttpClientTrust, RootsFromTheRequestsStoreAreTrusted) {
  qx::testing::FakeControlPlane cp;
  ASSERT_EQ(cp.startError(), "");
  unsetenv("QX_CA_FILE");
  HttpRequest req;
  req.url = cp.baseURL() + "/api/wg-config";
  req.timeout = 5s;
  auto untrusted = httpDo(req);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.failure, HttpFailure::TLS) << untrusted.err.message();

  int calls = 0;
  const std::string caFile = cp.caFile();
  req.addStoreRoots = [&](ssl_ctx_st* ctx) {
    ++calls;
    EXPECT_EQ(X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), caFile.c_str()), 1);
  };
  auto trusted = httpDo(req);
  ASSERT_TRUE(trusted.ok()) << trusted.err.message();
  EXPECT_NE(trusted.response.status, 0);
  EXPECT_EQ(calls, 1);
}
