/*
 * Encodes and decodes DNS messages in wire format: queries to send, questions and answers
 * received, and replies built for a client. The parsers check each offset against the message
 * length before reading there, and pass on the offset where one part ends as the start of the
 * next. buildReply has no length to check against and relies on a Question that parseQuestion made
 * from the same bytes.
 */
#include "engine/dns/message.h"

#include <cstring>

#include "common/format.h"

namespace qx::engine::dns {

namespace {

constexpr size_t kHeaderLen = 12;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Reads a possibly compressed name at off; returns the offset after it in the
// message (not following pointers). At most 128 jumps, names up to 255 bytes.
// A pointer names an earlier name: it points past the header and before
// itself, and what it leads to lies wholly before it. So every byte of a
// name lies before its end in the message, and a reply that copies a
// question keeps all of it.
Result<size_t> readName(const uint8_t* msg, size_t len, size_t off, std::string* out) {
  // Stays 0 until the first pointer or the closing zero byte fixes it; later jumps must not move
  // it, because the caller goes on reading after the name's first appearance.
  size_t end = 0;
  size_t limit = len;  // the name's bytes lie before this
  int jumps = 0;
  std::string name;
  for (;;) {
    if (off >= limit) return Error::make("dns: name runs past the message");
    uint8_t l = msg[off];
    if (l == 0) {
      if (!end) end = off + 1;
      break;
    }
    if ((l & 0xC0) == 0xC0) {
      if (off + 1 >= limit) return Error::make("dns: truncated name pointer");
      if (!end) end = off + 2;
      if (++jumps > 128) return Error::make("dns: name pointer loop");
      const size_t to = static_cast<size_t>((l & 0x3F) << 8 | msg[off + 1]);
      if (to < kHeaderLen || to >= off) return Error::make("dns: bad name pointer");
      // Shrinks with each jump, so a chain of pointers can only move backwards. For bytes C0 0C at
      // offset 40, end becomes 42, limit 40 and off 12, and the name read from 12 must finish
      // before 40.
      limit = off;
      off = to;
      continue;
    }
    if (l & 0xC0) return Error::make("dns: bad label");
    if (off + 1 + l > limit) return Error::make("dns: label runs past the message");
    if (!name.empty()) name += '.';
    // Only the extracted text is lower-cased. buildReply copies the raw question, so a client gets
    // its own spelling back.
    for (size_t i = 0; i < l; ++i) name += static_cast<char>(std::tolower(msg[off + 1 + i]));
    if (name.size() > 255) return Error::make("dns: name too long");
    off += 1 + l;
  }
  if (out) *out = std::move(name);
  return end;
}

}  // namespace

Result<std::vector<uint8_t>> buildQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> q;
  put16(q, id);
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  // 253 characters of text take 255 bytes on the wire, with the first length byte and the closing
  // zero. The root name is refused too, as nothing is left of it.
  if (n.empty() || n.size() > 253) return Error::make(fmt("dns: bad name %q", name));
  size_t start = 0;
  // Runs while start equals the size as well, so that an empty last label is caught. "a.bc" gives
  // 1 a 2 b c and ends with start at 5; "a.." loses one dot above and then fails on the empty
  // label at 2.
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    size_t l = dot - start;
    // A length above 63 would set one of the top two bits, which mark a pointer or a bad label in
    // readName.
    if (l == 0 || l > 63) return Error::make(fmt("dns: bad name %q", name));
    q.push_back(static_cast<uint8_t>(l));
    q.insert(q.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  put16(q, type);
  put16(q, kClassIN);
  return q;
}

Result<Question> parseQuestion(const uint8_t* msg, size_t len) {
  if (len < 12) return Error::make("dns: message shorter than its header");
  if (be16(msg + 4) < 1) return Error::make("dns: no question");
  Question q;
  q.id = be16(msg);
  auto end = readName(msg, len, 12, &q.name);
  if (!end.ok()) return end.err;
  if (end.value + 4 > len) return Error::make("dns: truncated question");
  q.type = be16(msg + end.value);
  q.qclass = be16(msg + end.value + 2);
  // Type and class take 4 bytes after the name: for "a.bc" the name fills offsets 12 to 17, so the
  // question ends at 22.
  q.end = end.value + 4;
  return q;
}

Result<Answer> parseAnswer(const uint8_t* msg, size_t len) {
  auto q = parseQuestion(msg, len);
  if (!q.ok()) return q.err;
  if (!(msg[2] & 0x80)) return Error::make("dns: not a reply");
  Answer a;
  a.id = q.value.id;
  // Only recorded: a reply with an error code still parses, and the caller has to look at it.
  a.rcode = msg[3] & 0x0F;
  size_t off = q.value.end;
  // Further questions (rare) are skipped.
  for (uint16_t i = 1; i < be16(msg + 4); ++i) {
    auto e = readName(msg, len, off, nullptr);
    if (!e.ok()) return e.err;
    off = e.value + 4;
    if (off > len) return Error::make("dns: truncated question");
  }
  const uint16_t count = be16(msg + 6);
  for (uint16_t i = 0; i < count; ++i) {
    auto e = readName(msg, len, off, nullptr);
    if (!e.ok()) return e.err;
    off = e.value;
    if (off + 10 > len) return Error::make("dns: truncated record");
    uint16_t type = be16(msg + off), cls = be16(msg + off + 2), rdlen = be16(msg + off + 8);
    off += 10;
    if (off + rdlen > len) return Error::make("dns: truncated record data");
    // Other records, such as a CNAME, are passed over by their length. The length test ensures
    // that each stored address has 4 or 16 bytes.
    if (cls == kClassIN && ((type == kTypeA && rdlen == 4) || (type == kTypeAAAA && rdlen == 16)))
      a.addresses.emplace_back(msg + off, msg + off + rdlen);
    off += rdlen;
  }
  return a;
}

std::vector<uint8_t> buildReply(const uint8_t* query, const Question& q, uint8_t rcode,
                                const std::vector<std::vector<uint8_t>>& addresses, uint32_t ttl) {
  // Copies the header and first question only. Further questions and additional records are left
  // behind, so the counts are rewritten below to match.
  std::vector<uint8_t> r(query, query + q.end);
  // A plain query with 0x01 here becomes 0x81; the mask clears the authoritative and truncated
  // bits.
  r[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR, keep opcode and RD
  r[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0F));     // recursion available
  r[4] = 0;
  r[5] = 1;
  r[8] = r[9] = r[10] = r[11] = 0;
  uint16_t count = 0;
  if (rcode == kRcodeNoError) {
    for (const auto& ip : addresses) {
      uint16_t type = ip.size() == 4 ? kTypeA : kTypeAAAA;
      // An AAAA question with only IPv4 addresses to offer thus gets a successful reply without
      // answers.
      if (type != q.type || (ip.size() != 4 && ip.size() != 16)) continue;
      put16(r, 0xC00C);  // the name of the question
      put16(r, type);
      put16(r, kClassIN);
      r.push_back(static_cast<uint8_t>(ttl >> 24));
      r.push_back(static_cast<uint8_t>(ttl >> 16));
      r.push_back(static_cast<uint8_t>(ttl >> 8));
      r.push_back(static_cast<uint8_t>(ttl));
      put16(r, static_cast<uint16_t>(ip.size()));
      r.insert(r.end(), ip.begin(), ip.end());
      ++count;
    }
  }
  // Filled in last, since skipped addresses must not be counted.
  r[6] = static_cast<uint8_t>(count >> 8);
  r[7] = static_cast<uint8_t>(count & 0xFF);
  return r;
}

}  // namespace qx::engine::dns
