// The scanner client of the WARP exit, its cache and status.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/http_client.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "platform/tls_roots.h"
#include "server/config/base_transforms.h"
#include "server/config/channels.h"
#include "server/config/document.h"
#include "server/config/text_rules.h"
#include "server/controlplane/reply_decoding.h"
#include "server/controlplane/warp.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

constexpr size_t scannerBodyLimit = 1048576;

// A missing key and a value of another type both read as empty.
std::string stringOr(const Json& obj, const char* key) {
  const Json* v = lookup(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool accountFilePresent() {
  std::string path = warpAccountPath();
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(platform::fsPath(path), ec);
}

// The warpEnabled rule for an error text already read.
bool enabledWith(const std::string& err) {
  // The text is a parameter because warpStatus calls this with the lock held, and a thread must
  // not lock a shared_mutex it already holds. An error turns the feature off even while an older
  // endpoint is still cached.
  return !warpCloudBase().empty() && !envOr("VTR_BEST_API_KEY").empty() && accountFilePresent() && err.empty();
}

struct BestEntry {
  std::string endpoint, proto, colo, seenAs;
  double score = 0;
  // Tells whether samples and okRatio came from the reply or are just the defaults.
  bool hasClient = false;
  int64_t samples = 0;
  double okRatio = 0;
};

struct BestReply {
  // Optional, so a reply without an age is logged as unknown and not as zero hours.
  std::optional<int64_t> dataAge;
  bool stale = false;
  std::vector<BestEntry> entries;
};

// The first field that fails to read rejects the whole reply, including the entries decoded before
// it.
Result<BestReply> decodeBest(const std::string& body) {
  auto rec = parseReply(body);
  if (!rec.ok()) return rec.err;
  BestReply r;
  if (hasField(rec.value, "data_age_seconds")) {
    int64_t age = 0;
    if (Error e = readField(rec.value, "data_age_seconds", age)) return e;
    r.dataAge = age;
  }
  if (Error e = readField(rec.value, "stale", r.stale)) return e;
  auto list = recordsField(rec.value, "endpoints");
  if (!list.ok()) return list.err;
  for (const Record* item : list.value) {
    BestEntry b;
    // This value and avg_ping_ms are read and then dropped; a read error in either still rejects
    // the reply.
    int64_t entryAge = 0;
    Error e = readField(*item, "endpoint", b.endpoint);
    if (!e) e = readField(*item, "proto", b.proto);
    if (!e) e = readField(*item, "colo", b.colo);
    if (!e) e = readField(*item, "seen_as", b.seenAs);
    if (!e) e = readField(*item, "score", b.score);
    if (!e) e = readField(*item, "age_seconds", entryAge);
    if (e) return e;
    auto client = objectField(*item, "client");
    if (!client.ok()) return client.err;
    if (client.value) {
      b.hasClient = true;
      double avgPing = 0;
      e = readField(*client.value, "samples", b.samples);
      if (!e) e = readField(*client.value, "ok_ratio", b.okRatio);
      if (!e) e = readField(*client.value, "avg_ping_ms", avgPing);
      if (e) return e;
    }
    r.entries.push_back(std::move(b));
  }
  return r;
}

// RFC 3339 with the fraction's trailing zeros dropped, in local time with
// its offset ("Z" at offset zero); the zero time when unset.
std::string rfc3339Nano(const std::optional<WallTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0
  // and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm = platform::localTime(static_cast<std::time_t>(secs));
  // The local date and time are counted as if they were UTC; subtracting the true seconds leaves
  // the zone offset. 08:00 local at 00:00 UTC gives 28800, printed as +08:00.
  auto localDays = sys_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                            day{static_cast<unsigned>(tm.tm_mday)}};
  int64_t localSecs = duration_cast<seconds>(localDays.time_since_epoch()).count() + tm.tm_hour * 3600 +
                      tm.tm_min * 60 + tm.tm_sec;
  int64_t offset = localSecs - secs;
  std::string out = fmt("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
  // 120000000 ns becomes .12. The fraction is not zero here, so the loop stops at a digit before
  // the string runs empty.
  if (frac) {
    std::string f = fmt("%09d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) return out + "Z";
  int64_t a = offset < 0 ? -offset : offset;
  // The sign is written apart from the size: -12600 gives a = 12600, then 3 hours and 30 minutes,
  // so -03:30.
  return out + fmt("%s%02d:%02d", offset < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
}

}  // namespace

Result<WarpFetch> fetchWarpEndpoint() {
  std::string base = warpCloudBase();
  if (base.empty()) return errorf("未配置 %s", "VTR_CLOUD_URL");
  std::string url = base + "/api/best?limit=5&exclude_node=DME&with_probes=1";
  std::string region = envOr("VTR_REGION");
  if (!region.empty()) url += "&region=" + region;

  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + envOr("VTR_BEST_API_KEY"));
  req.timeout = warpQueryTimeout;
  req.maxBody = scannerBodyLimit;
  req.useEnvProxy = true;
  req.addStoreRoots = platform::addSystemStoreRoots;
  HttpResult res = httpDo(req);
  if (!res.ok()) return errorf("访问控制面失败: %w", res.err);
  if (res.response.status != 200) return errorf("控制面返回 %d", res.response.status);
  auto best = decodeBest(res.response.body);
  if (!best.ok()) return errorf("解析控制面响应: %w", best.err);

  const BestReply& reply = best.value;
  const BestEntry* chosen = nullptr;
  size_t skippedAwg = 0;
  for (size_t i = 0; i < reply.entries.size(); ++i) {
    if (toLowerText(reply.entries[i].proto) != "awg") {
      chosen = &reply.entries[i];
      skippedAwg = i;
      break;
    }
  }
  if (!chosen) {
    if (reply.entries.empty()) return Error::make("控制面没有可用端点(排除 DME 后)");
    return errorf("%d 个候选全是 awg 端点, 而 sing-box 不支持 AmneziaWG。请让扫描 agent 改用 -p wg 重扫(裸 WireGuard)",
                  reply.entries.size());
  }
  auto ep = buildWarpEndpoint(chosen->endpoint);
  if (!ep.ok()) return ep.err;
  ep.value["_endpoint"] = chosen->endpoint;
  if (chosen->hasClient) ep.value["_client"] = fmt("%d条/成功%.0f%%", chosen->samples, chosen->okRatio * 100);
  logMsg("[WARP] 选中端点 %s (节点 %s 出口 %s 分 %.1f%s)", chosen->endpoint, chosen->colo, chosen->seenAs,
         chosen->score, skippedAwg > 0 ? fmt(", 跳过 %d 个 awg", skippedAwg) : std::string());
  if (reply.stale) {
    std::string age = reply.dataAge ? fmt("%.1f 小时", static_cast<double>(*reply.dataAge) / 3600) : "未知";
    logMsg("[WARP] !! 云端数据已陈旧(%s), 端点很可能握手失败。这不是网络问题, 是扫描 agent 没在跑 —— 该查 VPS 上的 vtr-agent",
           age);
    ep.value["_stale"] = age;
  }
  return WarpFetch{std::move(ep.value), reply.stale, reply.dataAge.value_or(0)};
}

WarpState::~WarpState() {
  std::lock_guard<std::mutex> l(probesMu_);
  for (Probe& p : probes_) p.thread.join();
}

std::optional<Json> WarpState::warpEndpoint() {
  {
    std::shared_lock l(mu_);
    if (cfg_ && measuredAt_ && clock_.now() - *measuredAt_ < warpCacheTTL) return *cfg_;
  }
  auto fetched = fetchWarpEndpoint();  // no lock held during the request
  std::unique_lock l(mu_);
  if (!fetched.ok()) {
    const std::string& text = fetched.err.message();
    if (text != err_) logMsg("[WARP] 取端点失败: %v", fetched.err);
    err_ = text;
    if (!cfg_) return std::nullopt;
    return *cfg_;
  }
  WarpFetch& f = fetched.value;
  cfg_ = std::make_shared<const Json>(std::move(f.endpoint));
  err_.clear();
  measuredAt_ = clock_.now();
  cloudStale_ = f.stale;
  cloudAgeSec_ = f.cloudAgeSec;
  if (f.stale) cloudStaleAt_ = clock_.wallNow();
  else cloudStaleAt_.reset();
  std::string ep = stringOr(*cfg_, "_endpoint");
  if (!ep.empty()) endpoint_ = ep;
  return *cfg_;
}

bool WarpState::warpHasEndpoint() const {
  std::shared_lock l(mu_);
  return cfg_ != nullptr;
}

bool WarpState::injectWarpEndpoint(Json& doc) {
  auto cached = warpEndpoint();
  if (!cached) return false;
  Json ep = std::move(*cached);  // a copy: the cache keeps its annotations
  std::string logEndpoint = stringOr(ep, "_endpoint");
  std::string clientInfo = stringOr(ep, "_client");
  std::string staleInfo = stringOr(ep, "_stale");
  for (const char* k : {"_endpoint", "_client", "_stale"}) ep.erase(k);

  std::vector<Json> endpoints{std::move(ep)};
  for (const Json* e : objsOf(doc, "endpoints"))
    if (strOf(*e, "tag") != tagWarp) endpoints.push_back(*e);
  Json copy = deepCopy(doc);
  setObjs(copy, "endpoints", std::move(endpoints));
  if (!doc.is_object()) doc = Json::object();
  for (auto it = copy.begin(); it != copy.end(); ++it) doc[it.key()] = it.value();

  logMsg("[WARP] 已装配 %s%s (备用通道, 仅在 wg/hy2/trojan 全不通时才用)", logEndpoint,
         clientInfo.empty() ? std::string() : fmt(", 客户端实测 %s", clientInfo));
  if (!staleInfo.empty()) logMsg("[WARP] !! 注意: 该端点来自陈旧数据(%s), 装配成功不代表握手会成功", staleInfo);
  return true;
}

bool WarpState::warpEnabled() const {
  std::string err;
  {
    std::shared_lock l(mu_);
    err = err_;
  }
  return enabledWith(err);
}

void WarpState::reportWarpProbe(const std::string& endpoint, bool ok, int64_t delayMs) {
  std::string base = warpCloudBase();
  if (base.empty() || endpoint.empty()) return;
  std::string region = envOr("VTR_REGION");
  // Fields in record order, as the scanner's other clients write them.
  std::string body = "{\"endpoints\":[{\"endpoint\":";
  appendJSONString(body, endpoint);
  body += ",\"client_hash\":";
  appendJSONString(body, sha256Hex("quarx|" + endpoint));
  body += ",\"region\":";
  appendJSONString(body, region);
  body += fmt(",\"ok\":%v,\"tun_ping_ms\":%d}]}", ok, delayMs);

  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/probe";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + envOr("VTR_BEST_API_KEY")}};
  req.body = std::move(body);
  req.timeout = warpProbeTimeout;
  req.maxBody = 1;  // the reply is closed unread
  req.useEnvProxy = true;
  req.addStoreRoots = platform::addSystemStoreRoots;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread report([this, done, req = std::move(req), endpoint, ok, delayMs] {
    HttpResult res = httpDo(req);
    if (res.ok()) {  // probe reports fail silently
      std::unique_lock l(mu_);
      lastProbe_ = fmt("%s ok=%v %dms", endpoint, ok, delayMs);
    }
    done->store(true);
  });
  std::lock_guard<std::mutex> l(probesMu_);
  // Reports that have ended are joined here, so the list holds those in flight.
  auto ended = std::partition(probes_.begin(), probes_.end(), [](const Probe& p) { return !p.done->load(); });
  for (auto it = ended; it != probes_.end(); ++it) it->thread.join();
  probes_.erase(ended, probes_.end());
  probes_.push_back(Probe{std::move(report), std::move(done)});
}

Json WarpState::warpStatus() const {
  std::shared_lock l(mu_);
  Json age = nullptr;
  if (measuredAt_) age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *measuredAt_).count();
  return Json{{"enabled", enabledWith(err_)},
              {"endpoint", endpoint_},
              {"error", err_},
              {"last_probe", lastProbe_},
              {"age_sec", age},
              {"cloud_stale", cloudStale_},
              {"cloud_age_sec", cloudAgeSec_},
              {"cloud_stale_at", rfc3339Nano(cloudStaleAt_)}};
}

std::string sha256Hex(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // High half first, so byte 0x3a is written as 3a; eight bytes make the 16 characters.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace qx::server
