/*
 * Recognises a protocol from the first bytes of a flow and pulls out the host name when one is
 * there. sniffStream picks the TLS or HTTP parser by the first byte, while sniffDns judges one
 * whole datagram and cannot ask for more. No state is kept between calls, so after NeedMore the
 * caller passes the data again from its first byte, with more appended. The result is written only
 * once a protocol is recognised and is never cleared here, so it should start out empty.
 */
#include "engine/route/sniff.h"

#include <algorithm>
#include <string_view>

#include "engine/dns/message.h"

namespace qx::engine::route {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host name as it may appear in a server name or a Host header.
bool plausibleHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// A cursor over a byte range that refuses to step past its end.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool skip(size_t n) {
    if (n > left) return false;
    p += n;
    left -= n;
    return true;
  }
  bool u8(size_t* v) {
    if (left < 1) return false;
    *v = p[0];
    return skip(1);
  }
  bool u16(size_t* v) {
    if (left < 2) return false;
    *v = be16(p);
    return skip(2);
  }
  bool u24(size_t* v) {
    if (left < 3) return false;
    *v = static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2];
    return skip(3);
  }
  // Clamps instead of failing, so a length field that overstates its content yields a shorter
  // view, never one past the end.
  Reader sub(size_t n) const { return Reader{p, std::min(n, left)}; }
};

}  // namespace

SniffState sniffTls(const uint8_t* data, size_t len, Sniffed* out) {
  // Record header: handshake (22), version 3.x, length.
  if (len < 1 || data[0] != 22) return SniffState::Done;
  if (len < 5) return SniffState::NeedMore;
  if (data[1] != 3) return SniffState::Done;
  size_t recLen = be16(data + 3);
  if (recLen < 4 || recLen > 16384 + 2048) return SniffState::Done;
  // Waits for the whole record, so that later shortfalls mean malformed data: a recLen of 512
  // needs 517 bytes.
  if (len < 5 + recLen) return SniffState::NeedMore;
  Reader r{data + 5, recLen};
  size_t type, hsLen, v;
  if (!r.u8(&type) || type != 1 || !r.u24(&hsLen)) return SniffState::Done;  // ClientHello
  // A ClientHello that continues in a second record is cut to what this record holds and parsed
  // that far.
  r = r.sub(hsLen);
  if (!r.skip(2 + 32)) return SniffState::Done;           // version, random
  if (!r.u8(&v) || !r.skip(v)) return SniffState::Done;   // session id
  if (!r.u16(&v) || !r.skip(v)) return SniffState::Done;  // cipher suites
  if (!r.u8(&v) || !r.skip(v)) return SniffState::Done;   // compression methods
  // Set before the extensions are read, so a hello without a usable server name still counts as
  // TLS, with an empty domain.
  out->protocol = "tls";
  size_t extLen;
  if (!r.u16(&extLen)) return SniffState::Done;
  Reader ext = r.sub(extLen);
  while (ext.left >= 4) {
    size_t et, el;
    ext.u16(&et);
    ext.u16(&el);
    Reader body = ext.sub(el);
    // The body was clamped above; an extension claiming more than is left fails here and ends the
    // walk unread.
    if (!ext.skip(el)) break;
    if (et != 0) continue;  // server_name
    size_t listLen;
    if (!body.u16(&listLen)) break;
    Reader list = body.sub(listLen);
    while (list.left >= 3) {
      size_t nameType, nameLen;
      list.u8(&nameType);
      list.u16(&nameLen);
      if (nameLen > list.left) break;
      std::string_view name(reinterpret_cast<const char*>(list.p), nameLen);
      list.skip(nameLen);
      if (nameType == 0 && plausibleHost(name)) {
        out->domain = lower(name);
        if (out->domain.back() == '.') out->domain.pop_back();
        return SniffState::Done;
      }
    }
    break;
  }
  return SniffState::Done;
}

SniffState sniffHttp(const uint8_t* data, size_t len, Sniffed* out) {
  std::string_view s(reinterpret_cast<const char*>(data), len);
  static constexpr std::string_view methods[] = {"GET ",     "POST ",  "HEAD ",  "PUT ",    "DELETE ",
                                                 "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};
  bool known = false, maybe = false;
  for (auto m : methods) {
    // Compares in whichever direction the lengths allow: "PO" could still become "POST " and asks
    // for more, while "GET /" is known already.
    if (s.size() >= m.size() ? s.starts_with(m) : m.starts_with(s)) {
      known = s.size() >= m.size();
      maybe = true;
      break;
    }
  }
  if (!maybe) return SniffState::Done;
  if (!known) return SniffState::NeedMore;
  auto headEnd = s.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return s.size() < 8192 ? SniffState::NeedMore : SniffState::Done;
  out->protocol = "http";
  // Keeps the line break of the last header, so every header line in the loop ends in one and the
  // walk stops when nothing follows it.
  std::string_view head = s.substr(0, headEnd + 2);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || lower(line.substr(0, colon)) != "host") continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '[') break;  // an IPv6 literal is no domain
    // Drops the port: "a.b:8080" becomes "a.b", and without a colon the whole value stays.
    v = v.substr(0, v.find(':'));
    if (plausibleHost(v)) out->domain = lower(v);
    break;
  }
  return SniffState::Done;
}

void sniffDns(const uint8_t* data, size_t len, Sniffed* out) {
  if (len < 12 || (data[2] & 0x80) || (data[2] & 0x78) != 0) return;  // a standard query
  // One question and no answers; the authority and additional counts are not looked at, so a query
  // carrying EDNS options passes.
  if (be16(data + 4) != 1 || be16(data + 6) != 0) return;
  auto q = dns::parseQuestion(data, len);
  if (!q.ok()) return;
  out->protocol = "dns";
  out->domain = q.value.name;
}

SniffState sniffStream(const uint8_t* data, size_t len, Sniffed* out) {
  if (len == 0) return SniffState::NeedMore;
  if (data[0] == 22) return sniffTls(data, len, out);
  return sniffHttp(data, len, out);
}

}  // namespace qx::engine::route
