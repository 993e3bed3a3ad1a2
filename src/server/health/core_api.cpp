/*
 * Talks to the core's HTTP control API: fetches and decodes its connection list, and asks it to
 * measure the delay of a proxy. Connection lists are decoded strictly: a field of the wrong type
 * makes the result empty of any value, while a missing or null field keeps its default. The escape
 * functions make the tag and the probe URL fit into the request URL.
 */
#include "server/health/core_api.h"

#include <algorithm>

#include "common/format.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/settings.h"

namespace qx::server {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The unsigned type keeps both digit indexes within 0 to 15: '/' is 0x2F and gives %2F.
std::string percent(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{'%', digits[c >> 4], digits[c & 15]};
}

// Decoding treats a wrong type as a bad reply, a null as the empty value.
bool readText(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool readInt(const Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Unsigned values come first because is_number_integer accepts them too, and one above INT64_MAX
  // would turn negative in the conversion.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  // A fraction such as 1.5 counts as a wrong type and is not rounded.
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

// On false, out may be partly filled, and the caller drops it. A null entry counts as a connection
// with default fields.
bool readConn(const Json& c, CoreConn* out) {
  if (c.is_null()) return true;
  if (!c.is_object()) return false;
  if (!readText(c, "id", &out->id) || !readText(c, "rule", &out->rule) || !readText(c, "start", &out->start) ||
      !readInt(c, "upload", &out->upload) || !readInt(c, "download", &out->download))
    return false;
  auto chains = c.find("chains");
  if (chains != c.end() && !chains->is_null()) {
    if (!chains->is_array()) return false;
    // Separates an empty array, which sets this, from a missing or null one, which leaves it as it
    // was.
    out->hasChains = true;
    for (const auto& e : *chains) {
      if (e.is_null()) {
        // A null keeps its place as an empty text, so the positions of the others do not shift.
        out->chains.emplace_back();
        continue;
      }
      if (!e.is_string()) return false;
      out->chains.push_back(e.get<std::string>());
    }
  }
  auto meta = c.find("metadata");
  if (meta != c.end() && !meta->is_null()) {
    if (!meta->is_object()) return false;
    if (!readText(*meta, "destinationIP", &out->destinationIP) ||
        !readText(*meta, "destinationPort", &out->destinationPort) || !readText(*meta, "sourceIP", &out->sourceIP) ||
        !readText(*meta, "sourcePort", &out->sourcePort))
      return false;
  }
  return true;
}

}  // namespace

std::string coreAPIBase() { return "http://" + settings::clashAPI(); }

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // '/' and '?' are not kept, so the tag stays one path segment: "a/b c" becomes "a%2Fb%20c".
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    out += keep ? std::string(1, static_cast<char>(c)) : percent(c);
  }
  return out;
}

// A literal plus must be escaped here because a plus stands for a space: "a b+c&d" becomes
// "a+b%2Bc%26d".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += percent(c);
  }
  return out;
}

std::optional<std::vector<CoreConn>> parseCoreConnections(std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  std::vector<CoreConn> out;
  auto list = parsed.value.find("connections");
  if (list == parsed.value.end() || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& c : *list) {
    CoreConn conn;
    // One bad entry rejects the whole list, so a caller gets either the full list or none.
    if (!readConn(c, &conn)) return std::nullopt;
    out.push_back(std::move(conn));
  }
  return out;
}

std::optional<std::vector<CoreConn>> CoreControlAPI::fetchCoreConnections() const {
  auto r = httpGet(coreAPIBase() + "/connections");
  if (!r.ok() || r.response.status != 200) return std::nullopt;
  return parseCoreConnections(r.response.body);
}

std::pair<bool, long long> CoreControlAPI::probeChannelOnce(const std::string& tag, long long timeoutMS,
                                                            const std::string& probeURL) const {
  std::string url = fmt("%s/proxies/%s/delay?timeout=%d&url=%s", coreAPIBase(), pathEscape(tag), timeoutMS,
                        queryEscape(probeURL));
  auto r = httpGet(url);
  if (!r.ok() || r.response.status != 200) return {false, 0};
  auto parsed = parseJSON(r.response.body);
  if (!parsed.ok() || !parsed.value.is_object()) return {false, 0};
  auto it = parsed.value.find("delay");
  if (it == parsed.value.end() || !it->is_number_integer()) return {false, 0};
  // A value above INT64_MAX is capped instead of wrapping to a negative one, which the next test
  // would take for a failure.
  long long delay = it->is_number_unsigned() ? static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                             : it->get<long long>();
  if (delay <= 0) return {false, 0};
  return {true, delay};
}

std::string joinChains(const std::vector<std::string>& chains) {
  std::string out;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (i > 0) out += '>';
    out += chains[i];
  }
  return out;
}

}  // namespace qx::server
