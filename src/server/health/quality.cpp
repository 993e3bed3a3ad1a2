#include "server/health/quality.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/settings.h"
#include "server/health/core_api.h"
#include "server/health/side_probes.h"
#include "server/shell/log.h"

namespace qx::server {

namespace {

double unixSeconds(WallTime t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

void logQuality(const qualitySample& q) {
  if (!q.Degraded) {
    logMsg("[HEALTH] 通道 %s 质量恢复 (中位 %dms 最高 %dms)", q.Tag, q.MedianMS, q.MaxMS);
    return;
  }
  logMsg("[HEALTH] 通道 %s 质量差: %s (中位 %dms 最高 %dms %d/%d 失败) | %s", q.Tag, q.Why, q.MedianMS, q.MaxMS,
         q.Failures, q.Samples, homeVerdict(q.Tag, q.HomeUp));
}

}  // namespace

Json qualitySampleJSON(const qualitySample& q) {
  Json j{{"tag", q.Tag},      {"samples", q.Samples}, {"failures", q.Failures}, {"median_ms", q.MedianMS},
         {"max_ms", q.MaxMS}, {"min_ms", q.MinMS},    {"degraded", q.Degraded}, {"at", q.At}};
  if (!q.Why.empty()) j["why"] = q.Why;
  if (q.HardDown) j["hard_down"] = true;
  if (q.HomeUp) j["home_up"] = true;
  return j;
}

std::pair<bool, long long> probeChannelOnce(const std::string& tag, long long timeoutMS, const std::string& probeURL) {
  return CoreControlAPI().probeChannelOnce(tag, timeoutMS, probeURL);
}

std::pair<bool, long long> channelHealthy(const CoreAPI& core, const std::string& tag, long long timeoutMS) {
  for (const auto& url : settings::probeURLs()) {
    auto [ok, delay] = core.probeChannelOnce(tag, timeoutMS, url);
    if (ok) return {true, delay};
  }
  return {false, 0};
}

std::pair<bool, long long> channelHealthy(const std::string& tag, long long timeoutMS) {
  return channelHealthy(CoreControlAPI(), tag, timeoutMS);
}

qualityVerdict classifyQuality(const std::vector<long long>& ds, int failures, int samples, long long medianMS,
                               long long maxMS) {
  // Has to come first: with no delay at all the maximum is 0 and would pass the tail test below.
  if (ds.empty()) return {true, "全部探测失败", true};
  // With five samples a single failure is 1/5 = 0.2 and already degrades the channel. The test for
  // samples above 0 guards the division.
  if (samples > 0 && static_cast<double>(failures) / samples >= 0.2)
    return {true, fmt("%d/%d 次探测失败", failures, samples), false};
  // The slowest probe decides, not the median: 80, 90, 95, 100 and 640 ms is degraded although the
  // median is 95. A maximum of 599 passes and 600 does not.
  if (maxMS < qualityTailLimitMS) return {false, "", false};
  return {true, fmt("尾延迟 %dms 偏高(中位 %dms)", maxMS, medianMS), false};
}

std::string homeVerdict(const std::string& tag, bool homeUp) {
  if (tag == "direct") return "direct 不出海, 探不通境外站是预期, 非故障";
  if (homeUp) return "境内通 -> 断点在国际链路或 VPS 侧";
  return "境内也不通 -> 断点在本地宽带/运营商";
}

QualityProbe::QualityProbe(const Clock& clock, const CoreAPI& core, std::chrono::milliseconds pauseBetween)
    : clock_(clock), core_(core), pauseBetween_(pauseBetween) {}

QualityProbe::~QualityProbe() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
    t = std::move(worker_);
  }
  changed_.notify_all();
  if (t.joinable()) t.join();
}

qualitySample QualityProbe::channelQuality(const std::string& tag, long long timeoutMS) {
  qualitySample q;
  q.Tag = tag;
  q.Samples = qualitySamples;
  q.At = unixSeconds(clock_.wallNow());
  std::vector<long long> ds;
  for (int i = 0; i < qualitySamples; ++i) {
    if (i > 0 && pauseBetween_.count() > 0) {
      std::unique_lock<std::mutex> l(mu_);
      // The owner going away cuts the pause short; the rest of the samples are not taken.
      if (changed_.wait_for(l, pauseBetween_, [this] { return closing_; })) break;
    }
    auto [ok, delay] = channelHealthy(core_, tag, timeoutMS);
    if (ok) ds.push_back(delay);
    else q.Failures += 1;
  }
  if (!ds.empty()) {
    std::sort(ds.begin(), ds.end());
    q.MinMS = ds.front();
    q.MedianMS = ds[ds.size() / 2];
    q.MaxMS = ds.back();
  }
  auto v = classifyQuality(ds, q.Failures, q.Samples, q.MedianMS, q.MaxMS);
  q.Degraded = v.degraded;
  q.Why = v.why;
  q.HardDown = v.hardDown;
  if (q.Degraded) q.HomeUp = internetOK();
  return q;
}

void QualityProbe::startQualityProbe(const std::string& tag, long long timeoutMS) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (busy_ || closing_) return;
    busy_ = true;
    // Not busy: the previous measurement has finished its work, only its return is left.
    previous = std::move(worker_);
    worker_ = std::thread([this, tag, timeoutMS] { measure(tag, timeoutMS); });
  }
  if (previous.joinable()) previous.join();
}

void QualityProbe::measure(const std::string& tag, long long timeoutMS) {
  qualitySample q;
  try {
    q = channelQuality(tag, timeoutMS);
  } catch (const std::exception& e) {
    // A measurement that cannot finish must not keep every later one out.
    std::lock_guard<std::mutex> l(mu_);
    busy_ = false;
    changed_.notify_all();
    logMsg("[HEALTH] 质量探测 panic: %v", std::string(e.what()));
    return;
  }
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) {
      // Cut short by the owner's end: not a measurement to keep.
      busy_ = false;
      changed_.notify_all();
      return;
    }
    cur_ = q;
    auto it = loggedDegraded_.find(tag);
    changed = it == loggedDegraded_.end() || it->second != q.Degraded;
    if (changed) loggedDegraded_[tag] = q.Degraded;
  }
  if (changed) logQuality(q);
  std::lock_guard<std::mutex> l(mu_);
  busy_ = false;
  changed_.notify_all();
}

std::optional<qualitySample> QualityProbe::currentQuality(const std::string& tag) const {
  std::lock_guard<std::mutex> l(mu_);
  if (!cur_ || cur_->Tag != tag || cur_->Samples == 0) return std::nullopt;
  if (unixSeconds(clock_.wallNow()) - cur_->At > static_cast<double>(qualityFreshFor.count())) return std::nullopt;
  return cur_;
}

bool QualityProbe::waitQualityIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, limit, [this] { return !busy_; });
}

}  // namespace qx::server
