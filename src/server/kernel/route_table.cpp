#include "server/kernel/route_table.h"

#include <algorithm>
#include <limits>
#include <map>

#include "platform/net.h"
#include "server/config/text_rules.h"

namespace qx::server {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The views point into the caller's text and must not outlive it. A carriage return counts as
// blank, so Windows line ends do not stick to the last column.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void forEachLine(std::string_view text, F f) {
  size_t start = 0;
  // The <= yields a last empty line for text that ends in a newline: "a\n" gives "a" and "".
  // Callers drop it by its column count.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    f(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// A decimal integer with an optional sign; none on anything else or overflow.
std::optional<long long> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580
    // a next digit 7 still fits, while 8 lowers the bound to 922337203685477579 and is refused.
    if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Unspecified and loopback gateways are never the physical default gateway.
bool usableGateway(std::string_view gw) {
  auto ip = net::Addr::fromIP(std::string(gw), 0);
  if (!ip.ok()) return false;
  auto b = ip.value.ipBytes();
  bool mapped = b.size() == 16 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  // Reduces an IPv4-mapped address to its last four bytes, so the zero and 127 tests below cover
  // both forms.
  if (mapped) b.erase(b.begin(), b.begin() + 12);
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return false;
  if (b.size() == 4) return b[0] != 127;
  bool loopback6 = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b.back() == 1;
  return !loopback6;
}

int leadingOnes(uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
  return bits;
}

}  // namespace

bool isOnLink(std::string_view s) {
  std::string low = toLowerText(s);
  constexpr auto tokens = onLinkTokens();
  return std::any_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return low.find(t) != std::string::npos; });
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    size_t len = i - start;
    // Leading zeros are refused, as the system's own parsers do.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

Result<std::string> parseDefaultGateway(std::string_view out) {
  std::optional<gatewayCandidate> best;
  forEachLine(out, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 4 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") return;
    gatewayCandidate c{std::string(f[2]), noMetric, std::string(f[3])};
    if (isOnLink(c.gateway) || !usableGateway(c.gateway)) return;
    // With four columns the last one is the interface, so a metric is read from five columns up;
    // otherwise noMetric stays.
    if (f.size() >= 5)
      if (auto m = parseInt(f.back())) c.metric = *m;
    // The strict comparison keeps the earlier row on a tie: metrics 35, 25, 25 select the second
    // row.
    if (!best || c.metric < best->metric) best = std::move(c);
  });
  if (!best) return Error::make("route print 里找不到默认网关 (网络可能未就绪)");
  return best->gateway;
}

std::vector<routeRow> parseRouteRows(std::string_view out) {
  std::vector<routeRow> rows;
  forEachLine(out, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 5) return;
    auto dest = parseIPv4(f[0]);
    auto mask = parseIPv4(f[1]);
    auto metric = parseInt(f.back());
    if (!dest || !mask || !metric) return;
    rows.push_back(routeRow{ipv4Prefix{*dest & *mask, static_cast<uint8_t>(leadingOnes(*mask))}, *metric,
                            std::string(f[3])});
  });
  return rows;
}

bool ownsDefaultRoute(std::string_view out, const std::string& ifaceIP) {
  auto rows = parseRouteRows(out);
  bool mine = false, covers = false;
  long long myMin = 0;
  // The first listed row of each other interface address stands for it.
  std::map<std::string, long long> firstOther;
  for (const auto& r : rows) {
    if (r.ifaceIP == ifaceIP) {
      // The minimum runs over all rows of this address, not just its default rows.
      if (!mine || r.metric < myMin) myMin = r.metric;
      mine = true;
      // Zero bits is the full default route and one bit is half of it. A half wins over 0/0 by its
      // longer prefix, so it counts as taking the default route.
      if (r.prefix.bits <= 1) covers = true;
    } else {
      // emplace leaves an existing key alone, which is what keeps the first row.
      firstOther.emplace(r.ifaceIP, r.metric);
    }
  }
  if (!mine || !covers) return false;
  if (firstOther.empty()) return true;
  long long bestOther = std::min_element(firstOther.begin(), firstOther.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                        })->second;
  // With own metrics 5 and 261 against another address whose first row has 25, 5 < 25 gives true;
  // equal metrics give false.
  return myMin < bestOther;
}

// The phrases are lower case to match the lowered text, and one hit anywhere is enough, so
// surrounding words do not matter.
bool isRouteAlreadyExists(std::string_view text) {
  std::string low = toLowerText(text);
  for (const char* t : {"already exists", "已存在", "object already"})
    if (low.find(t) != std::string::npos) return true;
  return false;
}

bool isRouteNotFound(std::string_view text) {
  std::string low = toLowerText(text);
  for (const char* t : {"not found", "找不到", "cannot find", "没有找到"})
    if (low.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace qx::server
