#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "corepkg/corepkg.h"

using namespace qx;
using namespace qx::corepkg;

namespace {

// A scriptable instance that records what the host does with it.
struct Script {
  std::atomic<int> built{0}, started{0}, closed{0};
  Error buildErr, startErr, closeErr;
  bool cancelOnStart = false;          // a fatal fault right after start
  std::atomic<bool> hangClose{false};  // read by the host's closing thread
  std::shared_ptr<RunContext> lastCtx;
  std::mutex mu;
  std::condition_variable cv;
  bool releaseClose = false;
};

class FakeCore final : public Core {
 public:
  // Holds the script: a close the host gave up on may still end after the test.
  FakeCore(std::shared_ptr<Script> s, std::shared_ptr<RunContext> ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {}
  Error Start() override {
    ++s_->started;
    if (s_->cancelOnStart) ctx_->cancel();
    return s_->startErr;
  }
  Error Close() override {
    if (s_->hangClose) {
      std::unique_lock<std::mutex> l(s_->mu);
      s_->cv.wait(l, [&] { return s_->releaseClose; });
    }
    ++s_->closed;
    return s_->closeErr;
  }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<RunContext> ctx_;
};

class CorepkgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_shared<Script>();
    auto s = script;
    host.setBuilder([s](const std::string&, std::shared_ptr<RunContext> ctx) -> Result<std::unique_ptr<Core>> {
      ++s->built;
      s->lastCtx = ctx;
      if (s->buildErr) return s->buildErr;
      return std::unique_ptr<Core>(std::make_unique<FakeCore>(s, ctx));
    });
    host.verifyHooks().Func = [this](const std::string&) {
      ++verified;
      return std::make_pair(verifyOK, std::string("网卡没起来"));
    };
    host.logHooks().Warn = [this](const std::string& w) {
      std::lock_guard<std::mutex> l(warnMu);
      warnings.push_back(w);
    };
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(script->mu);
      script->releaseClose = true;
    }
    script->cv.notify_all();
    script->hangClose = false;
    host.Stop();
    host.verifyHooks().Func = nullptr;
    host.logHooks().Warn = nullptr;
  }
  std::vector<std::string> warningsCopy() {
    std::lock_guard<std::mutex> l(warnMu);
    return warnings;
  }
  std::shared_ptr<Script> script;
  std::atomic<int> verified{0};
  bool verifyOK = true;
  std::mutex warnMu;
  std::vector<std::string> warnings;
  Host host;  // last: it ends first, while the hooks' targets still exist
};

const std::string docA = R"({"outbounds":[{"type":"direct","tag":"direct"}],"mtu":1400})";
const std::string docAReordered = "{ \"mtu\": 1400.0,\n \"outbounds\": [ {\"tag\":\"direct\", \"type\":\"direct\"} ] }";

}  // namespace

TEST(Fingerprint, CanonicalFormAndShape) {
  std::string fp = Fingerprint(docA);
  // Sixteen hex digits are the first 8 bytes of the SHA-256 digest.
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Fingerprint(docAReordered), fp) << "key order, white space and number spelling do not count";
  EXPECT_EQ(Fingerprint(R"({"mtu":1.4e3,"outbounds":[{"type":"direct","tag":"direct"}]})"), fp);
  EXPECT_NE(Fingerprint(R"({"mtu":1401,"outbounds":[{"type":"direct","tag":"direct"}]})"), fp);
  EXPECT_NE(Fingerprint("not json"), Fingerprint("not json "));
  // SHA-256 of "abc" begins ba7816bf8f01cfea; "abc" is not JSON, so its raw bytes are digested.
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea");
}

TEST_F(CorepkgTest, SizeAndBlankChecks) {
  struct Case {
    std::string doc;
    bool ok;
    std::string error;
  } cases[] = {
      {"", false, "empty config"},
      {" \n\t \n", false, "empty config"},
      {"{" + std::string(MaxConfigBytes - 2, ' ') + "}", true, ""},
      {"{" + std::string(MaxConfigBytes - 1, ' ') + "}", false, "config too large (>4194304 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = host.StartOnce(c.doc);
    EXPECT_EQ(r.ok, c.ok) << c.doc.size();
    EXPECT_EQ(r.error, c.error);
    host.Stop();
  }
}

TEST_F(CorepkgTest, SameDocumentIsReusedWithoutVerification) {
  auto first = host.StartOnce(docA);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(host.FingerprintNow(), first.fingerprint);
  auto second = host.StartOnce(docAReordered);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(script->built, 1);
  EXPECT_EQ(script->closed, 0);
  EXPECT_EQ(verified, 1);
}

TEST_F(CorepkgTest, DeadOrDifferentDocumentRestarts) {
  ASSERT_TRUE(host.StartOnce(docA).ok);
  script->lastCtx->cancel();  // the instance's run context died on its own
  ASSERT_TRUE(host.StartOnce(docA).ok);
  EXPECT_EQ(script->built, 2);
  EXPECT_EQ(script->closed, 1);
  ASSERT_TRUE(host.StartOnce(R"({"other":true})").ok);
  EXPECT_EQ(script->built, 3);
  EXPECT_EQ(script->closed, 2);
}

TEST_F(CorepkgTest, GatesCloseTheNewInstance) {
  verifyOK = false;
  auto r = host.StartOnce(docA);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "内核启动后自检未通过: 网卡没起来");
  EXPECT_EQ(script->closed, 1);
  EXPECT_EQ(host.FingerprintNow(), "");

  verifyOK = true;
  script->cancelOnStart = true;
  r = host.StartOnce(docA);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "内核启动后立即退出 (context 已被取消, 通常是 TUN 网卡创建失败或某个 inbound 起不来)");
  EXPECT_EQ(script->closed, 2);
  EXPECT_EQ(host.FingerprintNow(), "");
}

TEST_F(CorepkgTest, BuildAndStartErrorsComeBackAsTheCoreWordsThem) {
  script->buildErr = Error::make("unknown outbound type: bogus");
  auto r = host.StartOnce(docA);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "unknown outbound type: bogus");
  EXPECT_TRUE(script->lastCtx && !script->lastCtx->alive()) << "the run context is cancelled";

  script->buildErr = {};
  script->startErr = Error::make("listen tcp 127.0.0.1:2080: bind: address already in use");
  r = host.StartOnce(docA);
  EXPECT_EQ(r.error, "listen tcp 127.0.0.1:2080: bind: address already in use");
  EXPECT_EQ(script->closed, 1) << "a started-but-failed instance is closed";
}

TEST_F(CorepkgTest, CloseErrorsAreWarnings) {
  ASSERT_TRUE(host.StartOnce(docA).ok);
  script->closeErr = Error::make("boom");
  host.Stop();
  ASSERT_EQ(warningsCopy().size(), 1u);
  EXPECT_EQ(warningsCopy()[0], "内核关闭(stop)返回错误: boom");

  ASSERT_TRUE(host.StartOnce(docA).ok);
  script->closeErr = Error::make("tun: already closed");
  host.Stop();
  EXPECT_EQ(warningsCopy().size(), 1u) << "an already-closed instance is no news";
}

TEST_F(CorepkgTest, HangingCloseIsAbandonedAfterFiveSeconds) {
  ASSERT_TRUE(host.StartOnce(docA).ok);
  script->hangClose = true;
  auto t0 = std::chrono::steady_clock::now();
  host.Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  auto w = warningsCopy();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("内核关闭(stop)超过 5s 仍未返回, 已放弃等待 —— ", 0), 0u) << w[0];
  EXPECT_EQ(host.FingerprintNow(), "");
  // The next start goes ahead at once.
  script->hangClose = false;
  EXPECT_TRUE(host.StartOnce(docA).ok);
}

TEST(CorepkgNoHook, WarningsWithoutHookGoToStderr) {
  Host host;
  auto s = std::make_shared<Script>();
  s->closeErr = Error::make("boom");
  auto core = std::make_shared<FakeCore>(s, std::make_shared<RunContext>());
  bool cancelled = false;
  ::testing::internal::CaptureStderr();
  host.closeBounded(
      core, [&] { cancelled = true; }, "x");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cancelled) << "the run context is cancelled first";
  EXPECT_EQ(err, "[corepkg] WARN 内核关闭(x)返回错误: boom\n");
}

TEST(CorepkgHosts, TwoHostsKeepTheirOwnInstanceBuilderAndHooks) {
  struct Side {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    int verified = 0;
    std::vector<std::string> warnings;
    Host host;
    Side() {
      auto s = script;
      host.setBuilder([s](const std::string&, std::shared_ptr<RunContext> ctx) -> Result<std::unique_ptr<Core>> {
        ++s->built;
        return std::unique_ptr<Core>(std::make_unique<FakeCore>(s, ctx));
      });
      host.verifyHooks().Func = [this](const std::string&) {
        ++verified;
        return std::make_pair(true, std::string());
      };
      host.logHooks().Warn = [this](const std::string& w) { warnings.push_back(w); };
    }
  };
  Side a, b;
  const std::string docB = R"({"outbounds":[],"mtu":1280})";
  ASSERT_TRUE(a.host.StartOnce(docA).ok);
  ASSERT_TRUE(b.host.StartOnce(docB).ok);
  EXPECT_EQ(a.host.FingerprintNow(), Fingerprint(docA));
  EXPECT_EQ(b.host.FingerprintNow(), Fingerprint(docB));
  EXPECT_EQ(a.script->built.load(), 1);
  EXPECT_EQ(b.script->built.load(), 1);
  EXPECT_EQ(a.verified, 1);
  EXPECT_EQ(b.verified, 1);

  // The same document on the other host is a fresh start there, no reuse.
  ASSERT_TRUE(b.host.StartOnce(docA).ok);
  EXPECT_EQ(b.script->built.load(), 2);
  EXPECT_EQ(b.script->closed.load(), 1);
  EXPECT_EQ(a.script->closed.load(), 0);

  a.script->closeErr = Error::make("boom");
  a.host.Stop();
  EXPECT_EQ(a.host.FingerprintNow(), "");
  EXPECT_EQ(b.host.FingerprintNow(), Fingerprint(docA)) << "the other host's instance still runs";
  EXPECT_EQ(a.script->closed.load(), 1);
  EXPECT_EQ(b.script->closed.load(), 1);
  EXPECT_EQ(a.warnings, (std::vector<std::string>{"内核关闭(stop)返回错误: boom"}));
  EXPECT_TRUE(b.warnings.empty());
  b.host.Stop();
  EXPECT_EQ(b.script->closed.load(), 2);
}
