// The channel probes through the core's delay test, the quality
// classification and measurement, and the background measurement.
#include "health_test_support.h"
#include "server/health/core_api.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::healthtest;
using Reply = qx::testing::FakeCoreAPI::Reply;

namespace {

// Follows a channel's quality from a single delay test up to the logged verdict. probeChannelOnce
// asks the core about one URL, channelHealthy falls back over the URLs, and channelQuality takes
// five such samples, classifies them and checks the home network when the result is degraded.
// startQualityProbe runs that in the background and keeps the sample for currentQuality, so tests
// must wait for idle before they read it. The pure functions are tested without the fixture.
class QualityTest : public HealthTest {};

// The two escapes differ on purpose. In a path segment a space becomes %20 and characters such as
// : @ = & + stay as they are; in a query value a space becomes + and those separators are
// percent-encoded, so a whole URL can travel as one parameter.
TEST(CoreAPIEscapes, PathSegmentAndQueryValue) {
  EXPECT_EQ(pathEscape("hy2-ep"), "hy2-ep");
  EXPECT_EQ(pathEscape("a b/c?d%"), "a%20b%2Fc%3Fd%25");
  EXPECT_EQ(pathEscape("x:y@z=1&2+3"), "x:y@z=1&2+3");
  EXPECT_EQ(queryEscape("http://h:8/success.txt?a=b c"), "http%3A%2F%2Fh%3A8%2Fsuccess.txt%3Fa%3Db+c");
  EXPECT_EQ(queryEscape("~._-Az9"), "~._-Az9");
}

// Anything but a 200 with a whole number above zero fails, and a failure reports delay 0 rather
// than the value received: -5 comes back as 0, and a 504 hides its 42.
TEST_F(QualityTest, OneProbePassesOnlyOnA200WithAPositiveIntegerDelay) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    long long delay;
  } cases[] = {
      {"delay", {200, R"({"delay": 42})"}, true, 42},
      {"zero delay", {200, R"({"delay": 0})"}, false, 0},
      {"negative delay", {200, R"({"delay": -5})"}, false, 0},
      {"fractional delay", {200, R"({"delay": 4.5})"}, false, 0},
      {"text delay", {200, R"({"delay": "42"})"}, false, 0},
      {"no delay", {200, R"({"message": "ok"})"}, false, 0},
      {"not an object", {200, R"([42])"}, false, 0},
      {"not JSON", {200, "delay=42"}, false, 0},
      {"error status with a delay", {504, R"({"delay": 42})"}, false, 0},
  };
  for (const auto& c : cases) {
    core.setDelay("trojan-ep", c.reply);
    auto [ok, delay] = probeChannelOnce("trojan-ep", 3000, probeA);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(delay, c.delay) << c.name;
  }
  // The request names the exit, the limit and the probe URL.
  auto reqs = core.delayRequests();
  // back() on an empty vector is undefined, so the test has to end here if no request arrived.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().tag, "trojan-ep");
  EXPECT_EQ(reqs.back().timeout, "3000");
  EXPECT_EQ(reqs.back().url, probeA);
}

TEST_F(QualityTest, ProbeFailsWhenTheCoreAPIIsNotThere) {
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(qx::testing::freePort())).c_str(), 1);
  EXPECT_EQ(probeChannelOnce("wg-ep", 3000, probeA), std::make_pair(false, 0LL));
  EXPECT_EQ(channelHealthy("wg-ep", 3000), std::make_pair(false, 0LL));
}

// The first URL that passes decides. For hy2-ep the first answers 503, so the 77 ms of the second
// is returned; wg-ep passes on the first, and kq1-ep uses up both before it fails.
TEST_F(QualityTest, HealthyTriesTheProbeURLsInOrder) {
  core.setDelayFor("hy2-ep", probeA, Reply{503, "{}"});
  core.setDelayFor("hy2-ep", probeB, Reply{200, R"({"delay": 77})"});
  EXPECT_EQ(channelHealthy("hy2-ep", 2000), std::make_pair(true, 77LL));

  core.setDelayFor("wg-ep", probeA, Reply{200, R"({"delay": 12})"});
  // Drops the requests of the hy2-ep part, so the count below covers wg-ep alone.
  core.clearRecords();
  EXPECT_EQ(channelHealthy("wg-ep", 2000), std::make_pair(true, 12LL));
  EXPECT_EQ(core.delayRequests().size(), 1u) << "the second URL is asked only after a failure";

  core.fail("kq1-ep");
  EXPECT_EQ(channelHealthy("kq1-ep", 2000), std::make_pair(false, 0LL));
  EXPECT_EQ(core.delayRequestsFor("kq1-ep"), 2u);
}

// The order of the rules matters in the first row: five failures of five also fit the
// failure-count rule, but the text for a total failure wins and only that row is a hard down. One
// failure in five is already enough to degrade. With a median of 100 ms, a maximum of 599 passes
// and 600 does not.
TEST(QualityClassification, FirstMatchingRule) {
  struct Case {
    std::vector<long long> ds;
    int failures;
    long long median, max;
    qualityVerdict want;
  } cases[] = {
      {{}, 5, 0, 0, {true, "全部探测失败", true}},
      {{80, 90, 100, 120}, 1, 100, 120, {true, "1/5 次探测失败", false}},
      {{80, 90, 100}, 2, 90, 100, {true, "2/5 次探测失败", false}},
      {{80, 90, 100, 120, 599}, 0, 100, 599, {false, "", false}},
      {{80, 90, 100, 120, 600}, 0, 100, 600, {true, "尾延迟 600ms 偏高(中位 100ms)", false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyQuality(c.ds, c.failures, 5, c.median, c.max), c.want) << c.failures << " " << c.max;
  // No samples at all: the ratio rule cannot apply.
  EXPECT_EQ(classifyQuality({50}, 0, 0, 50, 50), (qualityVerdict{false, "", false}));
}

// For direct the home result is ignored, because the channel is not expected to reach sites
// abroad. For a tunnel it tells on which side the break lies.
TEST(QualityClassification, HomeVerdictByTagAndHome) {
  EXPECT_EQ(homeVerdict("direct", true), "direct 不出海, 探不通境外站是预期, 非故障");
  EXPECT_EQ(homeVerdict("direct", false), "direct 不出海, 探不通境外站是预期, 非故障");
  EXPECT_EQ(homeVerdict("hy2-ep", true), "境内通 -> 断点在国际链路或 VPS 侧");
  EXPECT_EQ(homeVerdict("hy2-ep", false), "境内也不通 -> 断点在本地宽带/运营商");
}

std::vector<Reply> delays(std::initializer_list<long long> ms) {
  std::vector<Reply> out;
  for (long long m : ms)
    out.push_back(m > 0 ? qx::testing::FakeCoreAPI::delayOf(m) : qx::testing::FakeCoreAPI::failed());
  return out;
}

TEST_F(QualityTest, MeasurementOfFiveProbes) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // one per delay test; a failed sample costs two (both URLs)
    int domesticCheck;
    qualitySample want;
  } cases[] = {
      {"all pass under the tail limit",
       delays({120, 80, 599, 100, 90}),
       204,
       {"t", 5, 0, 100, 599, 80, false, "", false, false, 0}},
      {"tail at the limit",
       delays({600, 80, 90, 100, 120}),
       204,
       {"t", 5, 0, 100, 600, 80, true, "尾延迟 600ms 偏高(中位 100ms)", false, true, 0}},
      {"one failure, home up",
       delays({80, 0, 0, 90, 100, 120}),
       204,
       {"t", 5, 1, 100, 120, 80, true, "1/5 次探测失败", false, true, 0}},
      {"even count takes the upper middle",
       delays({40, 0, 0, 10, 30, 20}),
       500,
       {"t", 5, 1, 30, 40, 10, true, "1/5 次探测失败", false, false, 0}},
      {"nothing passes, home down", {}, 500, {"t", 5, 5, 0, 0, 0, true, "全部探测失败", true, false, 0}},
  };
  core.fail("t");
  for (auto& c : cases) {
    checks.set(c.domesticCheck, 500);
    core.queue("t", c.replies);
    int before = checks.hits(0);
    qualitySample q = health->quality.channelQuality("t", 2000);
    c.want.At = q.At;
    EXPECT_EQ(q, c.want) << c.name;
    EXPECT_EQ(q.At, static_cast<double>(std::chrono::system_clock::to_time_t(clock.wallNow()))) << c.name;
    EXPECT_EQ(checks.hits(0) - before, c.want.Degraded ? 1 : 0) << c.name << ": home is checked only when degraded";
  }
  EXPECT_EQ(core.delayRequests().front().timeout, "2000");
}

// why, hard_down and home_up are written only when they are set, while the counts and delays stay
// even at zero.
TEST_F(QualityTest, SampleJSONOmitsEmptyOptionalKeys) {
  qualitySample good{"wg-ep", 5, 0, 100, 120, 80, false, "", false, false, 1700000000};
  EXPECT_EQ(marshalJSON(qualitySampleJSON(good)),
            R"({"at":1700000000,"degraded":false,"failures":0,"max_ms":120,"median_ms":100,"min_ms":80,"samples":5,"tag":"wg-ep"})");
  qualitySample bad{"wg-ep", 5, 5, 0, 0, 0, true, "全部探测失败", true, true, 1700000000};
  Json j = qualitySampleJSON(bad);
  EXPECT_EQ(j["why"], "全部探测失败");
  EXPECT_EQ(j["hard_down"], true);
  EXPECT_EQ(j["home_up"], true);
}

TEST_F(QualityTest, BackgroundMeasurementRunsOneAtATimeAndLogsVerdictChanges) {
  // With a pause between samples the second start comes while the first measures.
  QualityProbe quality(clock, coreAPI, std::chrono::milliseconds(100));
  core.pass("hy2-ep", 50);
  core.pass("wg-ep", 50);
  quality.startQualityProbe("hy2-ep", 2000);
  quality.startQualityProbe("wg-ep", 2000);  // dropped: one runs
  ASSERT_TRUE(quality.waitQualityIdle(std::chrono::seconds(20)));
  EXPECT_EQ(core.delayRequestsFor("hy2-ep"), 5u);
  EXPECT_EQ(core.delayRequestsFor("wg-ep"), 0u);
  EXPECT_TRUE(log.has("[HEALTH] 通道 hy2-ep 质量恢复 (中位 50ms 最高 50ms)")) << log.all();

  auto q = quality.currentQuality("hy2-ep");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->MedianMS, 50);
  EXPECT_FALSE(quality.currentQuality("wg-ep").has_value()) << "a sample of another tag";

  // The same verdict again: no second line.
  quality.startQualityProbe("hy2-ep", 2000);
  ASSERT_TRUE(quality.waitQualityIdle(std::chrono::seconds(20)));
  EXPECT_EQ(log.countContaining("通道 hy2-ep 质量"), 1u) << log.all();

  // Degraded, home network up: the break is abroad.
  core.fail("hy2-ep");
  checks.set(204, 204);
  quality.startQualityProbe("hy2-ep", 2000);
  ASSERT_TRUE(quality.waitQualityIdle(std::chrono::seconds(20)));
  EXPECT_TRUE(log
                  .has("[HEALTH] 通道 hy2-ep 质量差: 全部探测失败 (中位 0ms 最高 0ms 5/5 失败) | "
                       "境内通 -> 断点在国际链路或 VPS 侧"))
      << log.all();
  q = quality.currentQuality("hy2-ep");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->HardDown);
  EXPECT_TRUE(q->HomeUp);

  // A sample ages out after 90 s.
  clock.advance(std::chrono::seconds(90));
  EXPECT_TRUE(quality.currentQuality("hy2-ep").has_value());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(quality.currentQuality("hy2-ep").has_value());
}

TEST_F(QualityTest, FirstSampleOfDirectIsLoggedWithItsOwnVerdict) {
  core.fail("direct");
  checks.set(500, 500);
  health->quality.startQualityProbe("direct", 2000);
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
  EXPECT_TRUE(log
                  .has("[HEALTH] 通道 direct 质量差: 全部探测失败 (中位 0ms 最高 0ms 5/5 失败) | "
                       "direct 不出海, 探不通境外站是预期, 非故障"))
      << log.all();
}

TEST_F(QualityTest, TwoProbesKeepTheirOwnSamplesAndLoggedVerdicts) {
  core.pass("hy2-ep", 50);
  QualityProbe first(clock, coreAPI, std::chrono::milliseconds(0)), second(clock, coreAPI, std::chrono::milliseconds(0));
  first.startQualityProbe("hy2-ep", 2000);
  ASSERT_TRUE(first.waitQualityIdle(std::chrono::seconds(20)));
  ASSERT_TRUE(first.currentQuality("hy2-ep").has_value());
  EXPECT_FALSE(second.currentQuality("hy2-ep").has_value());
  EXPECT_TRUE(second.waitQualityIdle(std::chrono::milliseconds(0))) << "nothing measures on the second";

  // The same verdict on the second probe is its first: logged again.
  second.startQualityProbe("hy2-ep", 2000);
  ASSERT_TRUE(second.waitQualityIdle(std::chrono::seconds(20)));
  EXPECT_EQ(log.countContaining("[HEALTH] 通道 hy2-ep 质量恢复"), 2u) << log.all();
  EXPECT_EQ(core.delayRequestsFor("hy2-ep"), 10u);
  EXPECT_FALSE(health->quality.currentQuality("hy2-ep").has_value()) << "the installed probe measured nothing";
}

TEST_F(QualityTest, AProbeThatGoesCutsItsMeasurementShortAndKeepsNoSample) {
  core.pass("hy2-ep", 50);
  {
    // Four pauses of a minute: only the end of the owner ends the measurement.
    QualityProbe probe(clock, coreAPI, std::chrono::minutes(1));
    probe.startQualityProbe("hy2-ep", 2000);
  }
  EXPECT_EQ(core.delayRequestsFor("hy2-ep"), 1u) << "the first sample, then the pause was cut short";
  EXPECT_EQ(log.countContaining("质量"), 0u) << "an unfinished measurement is not logged: " << log.all();
}

}  // namespace
