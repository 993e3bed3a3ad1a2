#include "engine/inbound/http_wire.h"

#include <charconv>

#include "common/format.h"

namespace qx::engine::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, hence the casts: char may be signed.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Allows printable ASCII other than the separators listed, so a method or header name cannot carry
// spaces, line breaks or a colon.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == '"' || c == '/' || c == '[' || c == ']')
      return false;
  }
  return true;
}

// Tokens named by Connection headers: hop-by-hop headers to drop too.
bool isHopByHop(std::string_view name, const std::vector<std::string>& extra) {
  static constexpr std::string_view fixed[] =
      {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "proxy-authenticate",
       "te",         "trailer",          "upgrade"};
  for (auto f : fixed)
    if (iequals(name, f)) return true;
  for (const auto& e : extra)
    if (iequals(name, e)) return true;
  return false;
}

}  // namespace

size_t headEnd(std::string_view data) {
  auto p = data.find("\r\n\r\n");
  // A head of just one 14-character line ends at 14 + 4 = 18: the blank line counts as part of it.
  if (p != std::string_view::npos) return p + 4;
  return std::string_view::npos;
}

Result<RequestHead> parseRequestHead(std::string_view head) {
  RequestHead r;
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return Error::make("malformed request line");
  auto line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  // Exactly two spaces are required: "GET / HTTP/1.1" has them at 3 and 5, so the target is the
  // one character at 4. A missing first space skips the second search, where npos + 1 would wrap
  // to 0.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Error::make("malformed request line");
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (!isToken(r.method)) return Error::make("malformed request method");
  if (r.target.empty()) return Error::make("empty request target");
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return Error::make(fmt("unsupported version %q", r.version));
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) return Error::make("malformed header");
    auto h = head.substr(pos, e - pos);
    pos = e + 2;
    if (h.empty()) break;
    auto colon = h.find(':');
    // Refusing spaces in names also refuses a folded line, which starts with one, and a space
    // before the colon.
    if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return Error::make("malformed header");
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

Result<Destination> parseAuthority(std::string_view a, uint16_t defaultPort) {
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return Error::make(fmt("bad authority %q", std::string(a)));
    // "[::1]:443" gives host "::1" and port "443"; the brackets are not kept.
    host = a.substr(1, close - 1);
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error::make(fmt("bad authority %q", std::string(a)));
      port = rest.substr(1);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    // An IPv6 address without brackets is refused: "::1" splits at its last colon into ":" and
    // "1", and the host still holds a colon.
    if (host.find(':') != std::string_view::npos) return Error::make(fmt("bad authority %q", std::string(a)));
  }
  if (host.empty() || host.size() > 255) return Error::make(fmt("bad authority %q", std::string(a)));
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == '/' || c == '@' || c == '?' || c == '#')
      return Error::make(fmt("bad authority %q", std::string(a)));
  }
  // An empty port, as in "host:", counts as absent and takes the default; a default of 0 makes the
  // port mandatory.
  uint16_t p = defaultPort;
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops at the first non-digit without an error, so the pointer check is what
    // refuses "80x".
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v == 0 || v > 65535)
      return Error::make(fmt("bad port in %q", std::string(a)));
    p = static_cast<uint16_t>(v);
  } else if (p == 0) {
    return Error::make(fmt("missing port in %q", std::string(a)));
  }
  return Destination::fromHost(std::string(host), p);
}

Result<AbsoluteTarget> parseAbsoluteTarget(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme))
    return Error::make(fmt("unsupported request target %q", std::string(target.substr(0, 200))));
  auto rest = target.substr(scheme.size());
  auto slash = rest.find_first_of("/?#");
  AbsoluteTarget t;
  t.authority = std::string(rest.substr(0, slash));
  // Drops user information, so it reaches neither the Host header nor the destination.
  if (auto at = t.authority.rfind('@'); at != std::string::npos) t.authority = t.authority.substr(at + 1);
  auto d = parseAuthority(t.authority, 80);
  if (!d.ok()) return d.err;
  t.dest = std::move(d.value);
  if (slash == std::string_view::npos) t.path = "/";
  else {
    t.path = std::string(rest.substr(slash));
    // For host?q=1#top the path starts as ?q=1#top, loses its fragment here and then gains a
    // slash: /?q=1.
    if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
    if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  }
  return t;
}

std::string originHead(const RequestHead& req, const AbsoluteTarget& t) {
  std::vector<std::string> named;  // headers listed in Connection are hop-by-hop too
  for (const auto& [k, v] : req.headers) {
    if (!iequals(k, "connection") && !iequals(k, "proxy-connection")) continue;
    size_t pos = 0;
    while (pos <= v.size()) {
      auto comma = v.find(',', pos);
      // A value of "close, X-Id" yields close and X-Id; empty items are skipped.
      auto tok = trim(std::string_view(v).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (!tok.empty()) named.emplace_back(tok);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  std::string out;
  out.reserve(256);
  out += req.method + " " + t.path + " " + req.version + "\r\n";
  out += "Host: " + t.authority + "\r\n";
  for (const auto& [k, v] : req.headers) {
    // Host is already written from the target, so the client's own would be a second one.
    if (iequals(k, "host") || isHopByHop(k, named)) continue;
    out += k + ": " + v + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string simpleReply(int status, std::string_view reason, std::string_view body) {
  // body.size() counts bytes, not characters, which is what Content-Length needs for UTF-8 text.
  return fmt("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
             status, std::string(reason), body.size(), std::string(body));
}

}  // namespace qx::engine::http
