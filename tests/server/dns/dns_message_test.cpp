#include "server/dns/dns_message.h"

#include <gtest/gtest.h>

#include <random>

#include "server/dns/dns_test_support.h"

using namespace qx::server;
using namespace qx::server::dnstest;

namespace {

// Puts a 12-byte header with one question in front of tail, so tail starts at offset 12 of the
// message.
Bytes header(std::initializer_list<uint8_t> tail) {
  Bytes b = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), tail);
  return b;
}

}  // namespace

TEST(DNSMessage, QuestionNameEnd) {
  struct Case {
    const char* name;
    Bytes msg;
    std::optional<size_t> end;
  } cases[] = {
      {"root name", header({0, 0, 1, 0, 1}), 13},
      {"two labels", header({3, 'w', 'w', 'w', 2, 'c', 'n', 0, 0, 1, 0, 1}), 20},
      {"pointer ends the name", header({3, 'a', 'b', 'c', 0xC0, 0x0C, 0, 1, 0, 1}), 18},
      {"63-byte label is a label",
       [] {
         Bytes b = header({63});
         b.insert(b.end(), 63, 'x');
         b.insert(b.end(), {0, 0, 1, 0, 1});
         return b;
       }(),
       77},
      {"extra bytes after type and class", header({1, 'a', 0, 0, 1, 0, 1, 9, 9, 9}), 15},
      {"header only", header({}), std::nullopt},
      {"label type 64 is unusable", header({64, 'a', 0, 0, 1, 0, 1}), std::nullopt},
      {"label type 191 is unusable", header({191, 0, 0, 1, 0, 1}), std::nullopt},
      {"label runs past the end", header({9, 'a', 'b'}), std::nullopt},
      {"name without its terminator", header({1, 'a'}), std::nullopt},
      {"type and class cut short", header({1, 'a', 0, 0, 1, 0}), std::nullopt},
      {"pointer without type and class", header({0xC0, 0x0C, 0, 1}), std::nullopt},
      {"pointer cut after one byte", header({0xC0}), std::nullopt},
      {"shorter than a header", Bytes{1, 2, 3}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::questionNameEnd(c.msg), c.end) << c.name;
}

TEST(DNSMessage, ServFailIsTheQueryTurnedAround) {
  struct Case {
    const char* name;
    uint8_t b2, b3;
    uint8_t want2, want3;
  } cases[] = {
      {"recursion desired kept", 0x01, 0x00, 0x81, 0x82},
      {"no recursion desired", 0x00, 0x00, 0x80, 0x82},
      {"opcode and flags of byte 2 kept", 0x79, 0x00, 0xF9, 0x82},
      {"Z/AD/CD kept, RA and old code replaced", 0x01, 0xFF, 0x81, 0xF2},
      {"only AD set", 0x01, 0x20, 0x81, 0xA2},
  };
  for (const auto& c : cases) {
    Bytes q = buildQuery(0xBEEF, "example.org");
    q[2] = c.b2;
    q[3] = c.b3;
    q[7] = 3;                                                  // a query claiming answers: the reply claims none
    q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // an OPT record rides along unchanged
    q[11] = 1;
    Bytes want = q;
    want[2] = c.want2;
    want[3] = c.want3;
    want[6] = want[7] = 0;
    Bytes got = dns::makeServFail(q);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(got.size(), q.size()) << c.name;
  }
}

// The name starts at offset 12 with the length byte 4, so a[13] is the "G" and a[14] the "a" of
// Game. Changing just the case of the "G" must already fail, and so must a pointer in place of the
// name: the question has to come back byte for byte.
TEST(DNSMessage, AnswerMatching) {
  Bytes q = buildQuery(0x0102, "Game.Example");
  size_t end = *dns::questionNameEnd(q);
  Bytes good = properAnswer(q, "192.0.2.1");
  // Edits a copy, so good stays intact for the other rows.
  auto with = [&](auto edit) {
    Bytes a = good;
    edit(a);
    return a;
  };
  struct Case {
    const char* name;
    Bytes reply;
    bool match;
  } cases[] = {
      {"proper answer", good, true},
      {"other id", with([](Bytes& a) { a[1] = 0x03; }), false},
      {"QR clear", with([](Bytes& a) { a[2] &= 0x7F; }), false},
      {"letter case differs", with([](Bytes& a) { a[13] = 'g'; }), false},
      {"other name of the same length", with([](Bytes& a) { a[14] = 'b'; }), false},
      {"header only", Bytes(good.begin(), good.begin() + 12), false},
      {"short datagram", Bytes{0x01, 0x02, 0x80}, false},
      {"question cut short", Bytes(good.begin(), good.begin() + static_cast<long>(end)), false},
      {"question compressed instead of spelled out", with([&](Bytes& a) {
         a.resize(12);
         a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1});
       }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::answersQuery(c.reply, q, 0x0102, end), c.match) << c.name;
}

TEST(DNSMessage, HeaderFields) {
  Bytes q = buildQuery(0xA1B2, "a");
  EXPECT_EQ(dns::messageID(q), 0xA1B2);
  EXPECT_FALSE(dns::isResponse(q));
  q[2] |= 0x80;
  EXPECT_TRUE(dns::isResponse(q));
  EXPECT_FALSE(dns::isResponse(Bytes{0, 0, 0x80}));  // no full header
}

// Datagrams from outside: whatever arrives, the readers stay inside it and
// what they report holds for the bytes they were given.
TEST(DNSMessage, ArbitraryBytesAreReadWithinBounds) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(20261102);
  Bytes query = buildQuery(0x7777, "game.example");
  size_t queryEnd = *dns::questionNameEnd(query);
  int readable = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly label-like bytes so that many names parse part way or fully.
    Bytes msg(rng() % 80);
    // About three bytes in four are 0 to 7, which read as short label lengths or the end of a
    // name; the rest cover the full range, including pointers and reserved types. Lengths run from
    // 0 to 79, so cut-off headers occur too.
    for (auto& b : msg) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 256 : rng() % 8);
    auto end = dns::questionNameEnd(msg);
    if (end) {
      ++readable;
      // The shortest name is a single zero byte at offset 12, so no end can be below 13.
      ASSERT_GE(*end, dns::headerLen + 1);
      ASSERT_LE(*end + 4, msg.size());
    }
    Bytes fail = dns::makeServFail(msg);
    ASSERT_EQ(fail.size(), msg.size());
    (void)dns::answersQuery(msg, query, dns::messageID(msg), queryEnd);
    (void)dns::answersQuery(query, msg, 0x7777, end.value_or(msg.size()));
  }
  EXPECT_GT(readable, 100) << "the sweep reaches the name walk's success path";
}
