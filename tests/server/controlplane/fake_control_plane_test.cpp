// The fake control plane must itself catch a badly signed request, or the
// client tests that rely on it would prove nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/clock.h"
#include "common/http_client.h"
#include "fixtures/controlplane/fake_control_plane.h"

using namespace qx;
using qx::testing::FakeControlPlane;

namespace {

// A request described by its parts. The defaults make one that the fake accepts for the token
// "tk", so a case changes just the field it wants refused.
struct Signed {
  std::string token = "tk";
  std::string path = "/api/wg-config";
  std::string method = "GET";
  // Seconds added to the current time before signing. The signature covers the shifted value, so
  // an old timestamp is refused for its age and not for a bad signature.
  long long tsOffset = 0;
  std::string contentType = "application/json";
  std::string userAgent = "Quarix/2.7.1";
  std::string version = "2.7.1";
  bool breakSign = false;
};

HttpResult send(const FakeControlPlane& cp, const Signed& s) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(qx::systemClock().wallNow().time_since_epoch()).count();
  std::string ts = std::to_string(now + s.tsOffset);
  std::string sign = FakeControlPlane::signatureFor(s.token, ts, s.path);
  // Replaces the first character with one that is sure to differ: '0' becomes '1' and anything
  // else becomes '0'.
  if (s.breakSign) sign[0] = sign[0] == '0' ? '1' : '0';
  HttpRequest req;
  req.method = s.method;
  req.url = cp.baseURL() + s.path;
  req.headers = {{"Authorization", "Bearer " + s.token},
                 {"User-Agent", s.userAgent},
                 {"X-QX-VER", s.version},
                 {"X-QX-TS", ts},
                 {"X-QX-SIGN", sign}};
  // A GET carries neither body nor Content-Type, so contentType matters for POST alone.
  if (s.method == "POST") {
    req.headers.emplace_back("Content-Type", s.contentType);
    req.body = "{}";
  }
  return httpDo(req);
}

}  // namespace

TEST(FakeControlPlane, ChecksEveryRequest) {
  FakeControlPlane cp("tk");
  ASSERT_EQ(cp.startError(), "");
  // Names the fake's own CA file to the HTTP client, which must happen before the first request.
  setenv("QX_CA_FILE", cp.caFile().c_str(), 1);
  cp.reply("/api/wg-config", {200, R"({"ok":true})"});
  cp.reply("/api/wg/register", {200, R"({"ok":true})"});

  struct Case {
    std::string name;
    Signed req;
    std::string problem;
  };
  Signed post;
  post.method = "POST";
  post.path = "/api/wg/register";
  std::vector<Case> cases = {{"good GET", Signed{}, ""}, {"good POST", post, ""}};
  // Takes the request by value, so s can be reset and reused for the next case.
  auto add = [&](std::string name, Signed s, std::string problem) { cases.push_back({name, s, problem}); };
  Signed s;
  // Header and signature are both built from this token, so they agree with each other and the
  // bearer check is what fails.
  s.token = "other";
  add("another token", s, "bearer token");
  s = Signed{};
  s.breakSign = true;
  add("bad signature", s, "X-QX-SIGN");
  s = Signed{};
  s.tsOffset = -7200;
  add("old timestamp", s, "X-QX-TS too far from now");
  s = Signed{};
  s.userAgent = "curl/7";
  add("user agent", s, "User-Agent");
  s = Signed{};
  s.version = "2.7.0";
  add("version", s, "X-QX-VER");
  s = post;
  s.contentType = "text/plain";
  add("POST without JSON type", s, "Content-Type");

  for (const auto& c : cases) {
    // Cleared for each case so that the single entry expected below is the one just sent.
    cp.clearReceived();
    auto r = send(cp, c.req);
    // A refusal is still an answer: ok() concerns the transport, and a 401 passes here.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.response.status, c.problem.empty() ? 200 : 401) << c.name;
    auto got = cp.received();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].problem, c.problem) << c.name;
  }
  unsetenv("QX_CA_FILE");
}

// One-time replies are used up in the order they were added and take precedence over the standing
// reply, even though that was set first; it takes over again once they run out.
TEST(FakeControlPlane, ScriptedRepliesInOrder) {
  FakeControlPlane cp("tk");
  ASSERT_EQ(cp.startError(), "");
  setenv("QX_CA_FILE", cp.caFile().c_str(), 1);
  EXPECT_EQ(send(cp, Signed{}).response.status, 404);  // not scripted
  cp.reply("/api/wg-config", {200, "standing"});
  cp.replyOnce("/api/wg-config", {500, "first"});
  FakeControlPlane::Reply slow{200, "second", std::chrono::milliseconds(300)};
  cp.replyOnce("/api/wg-config", slow);
  EXPECT_EQ(send(cp, Signed{}).response.body, "first");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(cp, Signed{}).response.body, "second");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(send(cp, Signed{}).response.body, "standing");
  // Requests without a scripted reply count too: the 404, the two one-time replies and the
  // standing one make four.
  EXPECT_EQ(cp.count("/api/wg-config"), 4u);
  unsetenv("QX_CA_FILE");
}
