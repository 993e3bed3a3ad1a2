/*
 * Feeds fixed and random byte strings to the SOCKS and HTTP parsers and compares what they return,
 * without opening a socket. The SOCKS parsers take a pointer and a length, fill in a destination
 * and report how many bytes they used; the HTTP ones take text and return a parsed value or an
 * error. Most tests walk a table of inputs, and the HTTP part ends by passing a parsed request
 * through to the head that is sent to the origin. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/inbound/http_wire.h"
#include "engine/inbound/socks_wire.h"

namespace qx::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// An encoded address is a type byte, the address and a two-byte big-endian port. Type 1 has 4
// address bytes, type 3 a length byte and a name, type 4 has 16 bytes. In the first row 0x1F, 0x90
// is 31 * 256 + 144 = 8080.
TEST(SocksWire, ParsesEachAddressType) {
  struct Case {
    Bytes in;
    std::string host;
    uint16_t port;
    bool isIP;
  } cases[] = {
      {{1, 127, 0, 0, 1, 0x1F, 0x90}, "127.0.0.1", 8080, true},
      {{3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}, "localhost", 80, false},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}, "::1", 443, true},
      {{3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 53}, "1.2.3.4", 53, true},  // a literal sent as a name
      {{3, 5, '[', ':', ':', '1', ']', 0, 53}, "::1", 53, true},                // a bracketed literal as a name
      // Brackets around a name are the name's own: the destination is what the client asked for.
      {{3, 7, '[', 'x', '.', 'o', 'r', 'g', ']', 0, 80}, "[x.org]", 80, false},
      {{3, 11, '[', '[', '%', 0xc8, 0xc8, ',', 0xc8, 'a', 'm', ']', ']', 0, 0x22},
       "[[%\xc8\xc8,\xc8"
       "am]]",
       34,
       false},
  };
  for (const auto& c : cases) {
    Destination d;
    auto n = socks::parseAddr(c.in.data(), c.in.size(), &d);
    ASSERT_TRUE(n.ok()) << c.host << ": " << n.err.message();
    // The count covers type, address and port together, which is how a caller finds what follows.
    // For "localhost" it is 1 + 1 + 9 + 2 = 13.
    EXPECT_EQ(n.value, c.in.size());
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.isIP(), c.isIP);
  }
}

// A truncated address is an error for parseAddr, while parseSocks4 below answers success with 0
// bytes for the same situation. Callers must not treat the two alike.
TEST(SocksWire, RefusesShortAndUnknownAddresses) {
  struct Case {
    std::string name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"short ipv4", {1, 127, 0, 0}},
      {"short name", {3, 5, 'a', 'b'}},
      {"unknown type", {9, 1, 2, 3, 4, 0, 80}},
      {"empty name", {3, 0, 0, 80}},
      {"NUL in name", {3, 3, 'a', 0, 'b', 0, 80}},
  };
  for (const auto& c : cases) {
    Destination d;
    EXPECT_FALSE(socks::parseAddr(c.in.data(), c.in.size(), &d).ok()) << c.name;
  }
  // With just the type byte in hand, addrLength succeeds with 0, which means "read more" and is
  // not a failure.
  Bytes partial = {3};
  auto need = socks::addrLength(partial.data(), partial.size());
  ASSERT_TRUE(need.ok());
  EXPECT_EQ(need.value, 0u) << "a name's length byte is needed before its size is known";
}

TEST(SocksWire, EncodesAddressesBack) {
  uint8_t out[socks::kMaxAddrLen];
  auto v4 = net::Addr::fromIP("10.1.2.3", 1234).value;
  // The return value is the number of bytes written: 1 + 4 + 2 for IPv4. Port 1234 is 4 * 256 +
  // 210, hence 0x04, 0xD2.
  ASSERT_EQ(socks::encodeAddr(v4, out), 7u);
  EXPECT_EQ(Bytes(out, out + 7), (Bytes{1, 10, 1, 2, 3, 0x04, 0xD2}));
  auto v6 = net::Addr::fromIP("::1", 53).value;
  // 1 + 16 + 2 bytes. The address occupies out[1] to out[16], so the final 1 of ::1 lands at index
  // 16.
  ASSERT_EQ(socks::encodeAddr(v6, out), 19u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[16], 1);
  EXPECT_EQ(socks::encodeAddr(net::Addr(), out), 7u) << "no address encodes as 0.0.0.0:0";
}

TEST(SocksWire, UdpHeader) {
  // Two reserved bytes, a fragment byte, then an address as above. The header is 3 + 7 = 10 bytes
  // long, so the payload "hi" starts at offset 10.
  Bytes dgram = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'h', 'i'};
  auto h = socks::parseUdpHeader(dgram.data(), dgram.size());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.headerLen, 10u);
  EXPECT_EQ(h.value.dest.toString(), "127.0.0.1:53");
  // A fragment number is reported and not refused, which leaves the decision to the caller. A
  // non-zero reserved byte, tried next, is an error.
  dgram[2] = 1;
  EXPECT_EQ(socks::parseUdpHeader(dgram.data(), dgram.size()).value.frag, 1);
  Bytes reserved = {0, 1, 0, 1, 127, 0, 0, 1, 0, 53};
  EXPECT_FALSE(socks::parseUdpHeader(reserved.data(), reserved.size()).ok());
  // Type 4 calls for 16 address bytes and a port, but two bytes follow.
  Bytes cut = {0, 0, 0, 4, 0, 0};
  EXPECT_FALSE(socks::parseUdpHeader(cut.data(), cut.size()).ok());
}

TEST(SocksWire, Socks4And4a) {
  socks::Socks4Request r;
  // The input starts at the command, so the version byte has to be consumed before this parser is
  // called. Then come the port, four address bytes and a user name ended by a zero: 1 + 2 + 4 + 5
  // = 12 bytes.
  Bytes v4 = {1, 0, 80, 10, 0, 0, 1, 'u', 's', 'e', 'r', 0};
  auto n = socks::parseSocks4(v4.data(), v4.size(), &r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, v4.size());
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.dest.toString(), "10.0.0.1:80");

  // An address of the form 0.0.0.x with x not zero marks 4a: a host name follows the user's zero
  // byte. Here the user is empty, the name ends at byte 16, and the trailing 'X' belongs to
  // whatever comes next.
  Bytes v4a = {1, 0x1F, 0x90, 0, 0, 0, 7, 0, 'e', 'x', '.', 't', 'e', 's', 't', 0, 'X'};
  n = socks::parseSocks4(v4a.data(), v4a.size(), &r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, v4a.size() - 1) << "bytes after the request are left alone";
  EXPECT_EQ(r.dest.toString(), "ex.test:8080");
  EXPECT_FALSE(r.dest.isIP());

  // Tries each proper prefix, 0 to 15 bytes. Success with 0 consumed tells a caller to keep
  // reading; an error here would drop clients whose request arrives in pieces.
  for (size_t cut = 0; cut < v4a.size() - 1; ++cut) {
    auto p = socks::parseSocks4(v4a.data(), cut, &r);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value, 0u) << "incomplete at " << cut;
  }
  // This request is complete, both zero bytes being present, so the empty name is an error and not
  // a call for more input.
  Bytes emptyHost = {1, 0, 80, 0, 0, 0, 1, 0, 0};
  EXPECT_FALSE(socks::parseSocks4(emptyHost.data(), emptyHost.size(), &r).ok());
}

TEST(HttpWire, ParsesRequestHeads) {
  auto r = http::parseRequestHead("GET http://a.test:8080/p?q=1 HTTP/1.1\r\nHost: a.test\r\nX-Y:  z \r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.method, "GET");
  EXPECT_EQ(r.value.target, "http://a.test:8080/p?q=1");
  ASSERT_EQ(r.value.headers.size(), 2u);
  EXPECT_EQ(r.value.headers[1].first, "X-Y");
  // Blanks on both sides of a header value are trimmed, while the name keeps its case.
  EXPECT_EQ(r.value.headers[1].second, "z");

  // In order: a method alone, another version, a doubled space, a character not allowed in a
  // method, a header without a colon, an extra word, and a head with no blank line at its end.
  for (auto bad : {"GET\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
                   "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "GET / HTTP/1.1 extra\r\n\r\n", "GET / HTTP/1.1"})
    EXPECT_FALSE(http::parseRequestHead(bad).ok()) << bad;
  // The result is the offset just past the blank line, where the body begins: 16 bytes of request
  // line, 6 of header and 2 for the empty line make 24.
  EXPECT_EQ(http::headEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(http::headEnd("GET / HTTP/1.1\r\nA: b\r\n"), std::string::npos);
}

TEST(HttpWire, Authorities) {
  struct Case {
    std::string in;
    // The port to use when the text has none. With 0 there is no default, so "example.com" alone
    // is refused but passes when 80 is given.
    uint16_t def;
    bool ok;
    std::string want;
  } cases[] = {
      {"example.com:443", 0, true, "example.com:443"},
      {"example.com", 80, true, "example.com:80"},
      {"[::1]:8080", 0, true, "[::1]:8080"},
      {"[::1]", 80, true, "[::1]:80"},
      {"127.0.0.1:1", 0, true, "127.0.0.1:1"},
      {"example.com", 0, false, ""},
      {"example.com:0", 0, false, ""},
      {"example.com:65536", 0, false, ""},
      {"a:b:c", 0, false, ""},
      {"[::1", 0, false, ""},
      {":80", 0, false, ""},
      {"bad host:80", 0, false, ""},
      {"host/x:80", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto d = http::parseAuthority(c.in, c.def);
    EXPECT_EQ(d.ok(), c.ok) << c.in;
    // toString puts the brackets back around an IPv6 host. Rows that must fail leave `want` empty,
    // and it is not compared for them.
    if (d.ok()) EXPECT_EQ(d.value.toString(), c.want) << c.in;
  }
}

TEST(HttpWire, AbsoluteTargetsAndTheHeadSentOn) {
  // User info and fragment are dropped, the query stays with the path, and the host keeps the case
  // it was written in.
  auto t = http::parseAbsoluteTarget("http://user@Origin.test:8080/a/b?c=d#frag");
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value.dest.toString(), "Origin.test:8080");
  EXPECT_EQ(t.value.authority, "Origin.test:8080");
  EXPECT_EQ(t.value.path, "/a/b?c=d");
  EXPECT_EQ(http::parseAbsoluteTarget("http://x.test").value.path, "/");
  // A query directly after the host still needs a path in front of it, so "/" is inserted.
  EXPECT_EQ(http::parseAbsoluteTarget("http://x.test?q").value.path, "/?q");
  for (auto bad : {"/relative", "https://x.test/", "ftp://x", "http://", "http://:80/"})
    EXPECT_FALSE(http::parseAbsoluteTarget(bad).ok()) << bad;

  auto req = http::parseRequestHead(
                 "GET http://o.test/x HTTP/1.0\r\nHost: x\r\nProxy-Connection: keep-alive\r\nConnection: X-Drop\r\n"
                 "X-Drop: 1\r\nProxy-Authorization: Basic abc\r\nAccept: */*\r\n\r\n")
                 .value;
  // The head is rebuilt for the origin: the absolute target becomes a path, and Host comes from
  // the target, replacing the client's "x". Headers meant for the proxy go, including X-Drop,
  // which Connection names. Proxy-Authorization must not pass, or the client's proxy credentials
  // would reach the origin. The version is kept, and "Connection: close" is added.
  auto head = http::originHead(req, http::parseAbsoluteTarget(req.target).value);
  EXPECT_EQ(head, "GET /x HTTP/1.0\r\nHost: o.test\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// Whatever arrives, the parsers answer without reading out of bounds (the
// sanitizers watch) and never claim more bytes than they were given.
TEST(Wire, RandomInputNeverBreaksTheParsers) {
  // A fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    Bytes b(rng() % 40);
    // About one byte in eight is drawn from 0 to 4, which makes valid address types and zero
    // terminators far more common than uniform bytes would, so more inputs get past the first
    // checks.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 8 == 0 ? rng() % 5 : rng());
    Destination d;
    if (auto n = socks::parseAddr(b.data(), b.size(), &d); n.ok()) EXPECT_LE(n.value, b.size());
    if (auto h = socks::parseUdpHeader(b.data(), b.size()); h.ok()) EXPECT_LE(h.value.headerLen, b.size());
    socks::Socks4Request r;
    if (auto n = socks::parseSocks4(b.data(), b.size(), &r); n.ok()) EXPECT_LE(n.value, b.size());
    std::string s(b.begin(), b.end());
    (void)http::parseRequestHead(s);
    (void)http::parseAuthority(s, 80);
    (void)http::parseAbsoluteTarget("http://" + s);
  }
}

}  // namespace
}  // namespace qx::engine
