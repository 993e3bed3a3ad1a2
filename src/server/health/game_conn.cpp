#include "server/health/game_conn.h"

#include <algorithm>
#include <ctime>

#include "common/format.h"
#include "platform/platform.h"
#include "server/health/core_api.h"
#include "server/health/traffic.h"
#include "server/shell/log.h"

namespace qx::server {

namespace {

bool digits(std::string_view s, size_t at, size_t n, int* out) {
  // Checked before any character is read, so callers may pass an offset beyond the end of the
  // text.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Ports are text, so "10012" sorts before "8080". Equal ports keep the order of the map they came
// from, which is by id.
void sortByPort(std::vector<gameConnEvent>& v) {
  std::stable_sort(v.begin(), v.end(), [](const gameConnEvent& a, const gameConnEvent& b) { return a.Port < b.Port; });
}

}  // namespace

std::optional<WallTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The size test has to come before the direct indexing: "YYYY-MM-DDTHH:MM:SS" is 19 characters,
  // so s[4] to s[16] exist once it has passed.
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The clock counts nanoseconds from 1970 in 64 bits (1677 to 2262): a
  // stamp outside would overflow on the way in.
  if (y < 1700 || y > 2200) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Checks the day against its month and year, so day 0 or 30 February is refused.
  if (!ymd.ok()) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit counts tenths of a second in nanoseconds, and each later one a tenth of the
    // digit before: ".25" adds 200000000 and 50000000. After nine digits the scale is 0, so
    // further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // A zone is required; text that ends after the seconds or the fraction is refused.
  if (i >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00:00+08:00 becomes 04:00:00. The cast then cuts the
  // nanoseconds to the system clock's own tick.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::string localRFC3339(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::localTime(secs);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z(zone);
  // %z gives text such as +0800, and a colon at index 3 makes it +08:00. An empty zone text is
  // written as Z too.
  if (z == "+0000" || z == "-0000" || z.empty()) z = "Z";
  else if (z.size() == 5) z.insert(3, ":");
  return std::string(date) + z;
}

Json gameConnEventJSON(const gameConnEvent& e) {
  Json j{{"at", e.At}, {"event", e.Event}, {"port", e.Port}, {"up", e.Up}, {"down", e.Down}};
  if (!e.Src.empty()) j["src"] = e.Src;
  if (!e.Dest.empty()) j["dest"] = e.Dest;
  if (!e.Chain.empty()) j["chain"] = e.Chain;
  if (!e.Rule.empty()) j["rule"] = e.Rule;
  if (e.Secs != 0) j["secs"] = e.Secs;
  return j;
}

GameConnLog::GameConnLog(const Clock& clock, const CoreAPI& core) : clock_(clock), core_(core) {}

gameConnChanges GameConnLog::gameConnSample() {
  WallTime now = clock_.wallNow();
  auto conns = core_.fetchCoreConnections();
  if (!conns) return {};
  std::map<std::string, Seen> cur;
  for (const auto& c : *conns) {
    if (!isGamePort(c.destinationPort)) continue;
    cur[c.id] = Seen{c.destinationPort,
                     c.sourceIP + ":" + c.sourcePort,
                     c.destinationIP,
                     joinChains(c.chains),
                     c.rule,
                     c.upload,
                     c.download,
                     parseRFC3339(c.start)};
  }
  std::string at = localRFC3339(now);
  gameConnChanges out;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, seen] : cur) {
    if (live_.count(id)) continue;
    out.opened.push_back(gameConnEvent{at, "open", seen.Port, "", seen.Dest, seen.Chain, seen.Rule, 0, 0, 0});
  }
  for (const auto& [id, seen] : live_) {
    if (cur.count(id)) continue;
    double secs = 0;
    if (seen.Start) secs = std::chrono::duration<double>(now - *seen.Start).count();
    out.closed.push_back(gameConnEvent{at, "close", seen.Port, seen.Src, seen.Dest, seen.Chain, seen.Rule, seen.Up,
                                       seen.Down, secs});
  }
  live_ = std::move(cur);
  sortByPort(out.opened);
  sortByPort(out.closed);
  events_.insert(events_.end(), out.opened.begin(), out.opened.end());
  events_.insert(events_.end(), out.closed.begin(), out.closed.end());
  if (events_.size() > gameConnEventsMax)
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(gameConnEventsMax));
  return out;
}

void GameConnLog::gameConnTick() {
  auto changes = gameConnSample();
  for (const auto& e : changes.closed)
    logMsg("[GAME] 连接断开 %s -> %s 链=%s 规则=%s 存活=%.0fs 收=%d 发=%d", e.Port, e.Dest, e.Chain, e.Rule, e.Secs,
           e.Down, e.Up);
  for (const auto& e : changes.opened)
    logMsg("[GAME] 连接建立 %s -> %s 链=%s 规则=%s", e.Port, e.Dest, e.Chain, e.Rule);
}

std::vector<gameConnEvent> GameConnLog::gameConnEvents() const {
  std::lock_guard<std::mutex> l(mu_);
  return std::vector<gameConnEvent>(events_.rbegin(), events_.rend());
}

Json GameConnLog::gameConnEventsJSON() const {
  Json out = Json::array();
  for (const auto& e : gameConnEvents()) out.push_back(gameConnEventJSON(e));
  return out;
}

void GameConnLog::gameConnNewGeneration() {
  int gen;
  {
    std::lock_guard<std::mutex> l(mu_);
    live_.clear();
    gen = ++gen_;
  }
  logMsg("[GAME] 内核已重建, 连接记录重新起算 (第 %d 代)", gen);
}

int GameConnLog::gameConnGen() const {
  std::lock_guard<std::mutex> l(mu_);
  return gen_;
}

}  // namespace qx::server
