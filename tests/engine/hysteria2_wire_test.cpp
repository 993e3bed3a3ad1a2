// The hysteria2 framing as tables: what goes out byte for byte, and every way
// the server's bytes can be cut short or malformed.
#include <gtest/gtest.h>

#include "engine/hysteria2/wire.h"

namespace qx::engine::hysteria2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that literals like 0xff need no cast; the low eight bits are kept.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// The left side is taken by value, so nested calls can build a message up while shared constants
// such as ok and head stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The top two bits of the first byte give the width: 00 is one byte, 01 two, 10 four and 11 eight.
// The remaining bits hold the value in big-endian order. The rows sit on both sides of each width
// change: 63 still fits in 0x3f, while 64 becomes 0x40 0x40.
TEST(Hysteria2Wire, VarintsAtEveryWidth) {
  struct Case {
    uint64_t v;
    Bytes wire;
  } cases[] = {
      {0, bytes({0x00})},
      {63, bytes({0x3f})},
      {64, bytes({0x40, 0x40})},
      {0x401, bytes({0x44, 0x01})},
      {16383, bytes({0x7f, 0xff})},
      {16384, bytes({0x80, 0x00, 0x40, 0x00})},
      {(1u << 30) - 1, bytes({0xbf, 0xff, 0xff, 0xff})},
      {1u << 30, bytes({0xc0, 0, 0, 0, 0x40, 0, 0, 0})},
      {kMaxVarint, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    Bytes out;
    putVarint(&out, c.v);
    EXPECT_EQ(out, c.wire) << c.v;
    EXPECT_EQ(varintLen(c.v), c.wire.size()) << c.v;
    size_t off = 0;
    uint64_t got = 0;
    ASSERT_EQ(getVarint(c.wire.data(), c.wire.size(), &off, &got), Parsed::Done) << c.v;
    EXPECT_EQ(got, c.v);
    EXPECT_EQ(off, c.wire.size());
    // Any shorter prefix is not enough.
    for (size_t n = 0; n < c.wire.size(); ++n) {
      off = 0;
      EXPECT_EQ(getVarint(c.wire.data(), n, &off, &got), Parsed::NeedMore) << c.v << " cut at " << n;
      // A read that runs short must leave the offset alone, so that a caller can retry from the
      // same place once more bytes are in.
      EXPECT_EQ(off, 0u);
    }
  }
}

// A request is the varint 0x401, the address length, the address, the padding length and the
// padding.
TEST(Hysteria2Wire, TcpRequestLayout) {
  Bytes pad = {1, 2, 3};
  EXPECT_EQ(encodeTcpRequest("example.test:443", pad),
            cat(cat(cat(bytes({0x44, 0x01, 16}), text("example.test:443")), bytes({3})), pad));
  Bytes big(300, 7);
  Bytes got = encodeTcpRequest("[::1]:53", big);
  // Two bytes for 0x401, one for the length and eight of address end at offset 11. The padding
  // length follows: 300 is 0x12c, which becomes 0x41 0x2c with the two-byte width bits set.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 11), cat(bytes({0x44, 0x01, 8}), text("[::1]:53")));
  EXPECT_EQ(Bytes(got.begin() + 11, got.begin() + 13), bytes({0x41, 0x2c})) << "300 as a two-byte varint";
  EXPECT_EQ(got.size(), 13u + 300u);
}

// A response is a status byte, a varint message length, the message, a varint padding length and
// the padding. Decoding has three outcomes: an error, success without a value while bytes are
// lacking, or a value.
TEST(Hysteria2Wire, TcpResponseWholeCutAndMalformed) {
  const Bytes ok = cat(bytes({0x00, 0x00, 0x04}), text("padd"));
  const Bytes refused = cat(cat(bytes({0x01, 0x12}), text("connection refused")), bytes({0x00}));
  struct Case {
    std::string name;
    Bytes wire;
    int status;  // -1: incomplete, -2: an error
    std::string message;
    size_t size;
  } cases[] = {
      {"ok with padding", ok, 0, "", ok.size()},
      {"refused with a message", refused, 1, "connection refused", refused.size()},
      {"stream bytes after it stay out", cat(ok, text("HTTP/1.1 200 OK")), 0, "", ok.size()},
      {"empty", {}, -1, "", 0},
      {"message length cut", bytes({0x00, 0x40}), -1, "", 0},
      {"message cut", cat(bytes({0x01, 0x05}), text("con")), -1, "", 0},
      {"padding cut", bytes({0x00, 0x00, 0x05, 1, 2}), -1, "", 0},
      {"message over the limit", bytes({0x01, 0x80, 0x00, 0x10, 0x00}), -2, "", 0},
      {"padding over the limit", bytes({0x00, 0x00, 0x80, 0x01, 0x00, 0x00}), -2, "", 0},
      {"a huge varint", bytes({0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -2, "", 0},
  };
  for (const auto& c : cases) {
    auto r = decodeTcpResponse(c.wire.data(), c.wire.size());
    // The over-limit rows carry a length and no body: 4096 for the message, 65536 for the padding.
    // They must fail on the length alone, because calling them incomplete would keep a reader
    // waiting and buffering.
    if (c.status == -2) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.message();
    if (c.status == -1) {
      EXPECT_FALSE(r.value.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.value.has_value()) << c.name;
    EXPECT_EQ(r.value->status, c.status) << c.name;
    EXPECT_EQ(r.value->message, c.message) << c.name;
    // The size tells the caller where the stream's own data begins: it stays 7 for the ok response
    // even with HTTP text behind it.
    EXPECT_EQ(r.value->size, c.size) << c.name;
  }
  // A whole response fed a byte at a time is incomplete until its last byte.
  for (size_t n = 0; n < refused.size(); ++n) {
    // The last round passes 20 of the 21 bytes. The message is whole by then, but the padding
    // length is still absent, so there is no value yet.
    auto r = decodeTcpResponse(refused.data(), n);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value.has_value()) << n;
  }
}

TEST(Hysteria2Wire, UdpMessageRoundTripAndLayout) {
  UdpMessage m;
  // The bytes of both ids differ from one another, so a wrong byte order would show in the wire
  // comparison.
  m.sessionId = 0x01020304;
  m.packetId = 0x0506;
  m.fragId = 1;
  m.fragCount = 3;
  m.address = "10.0.0.1:53";
  m.payload = text("hello");
  Bytes wire = encodeUdpMessage(m);
  EXPECT_EQ(wire, cat(cat(bytes({1, 2, 3, 4, 5, 6, 1, 3, 11}), text("10.0.0.1:53")), text("hello")));
  // Eight fixed bytes, one for the address length and 11 of address make a 20-byte header. The
  // payload has no length field and runs to the end of the datagram.
  EXPECT_EQ(udpHeaderLen(m.address), wire.size() - 5);
  auto back = decodeUdpMessage(wire.data(), wire.size());
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.sessionId, m.sessionId);
  EXPECT_EQ(back.value.packetId, m.packetId);
  EXPECT_EQ(back.value.fragId, 1);
  EXPECT_EQ(back.value.fragCount, 3);
  EXPECT_EQ(back.value.address, m.address);
  EXPECT_EQ(back.value.payload, m.payload);
  m.payload.clear();
  wire = encodeUdpMessage(m);
  back = decodeUdpMessage(wire.data(), wire.size());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value.payload.empty()) << "an empty datagram is a datagram";
}

TEST(Hysteria2Wire, MalformedUdpMessagesAreRefused) {
  // Session id 1 and packet id 1. The rows append a fragment id, a fragment count and the address
  // part.
  const Bytes head = bytes({0, 0, 0, 1, 0, 1});
  struct Case {
    std::string name;
    Bytes wire;
  } cases[] = {
      {"shorter than the header", bytes({0, 0, 0, 1, 0, 1, 0})},
      {"fragment count zero", cat(cat(head, bytes({0, 0, 3})), text("a:1"))},
      {"fragment id past the count", cat(cat(head, bytes({2, 2, 3})), text("a:1"))},
      {"no address length", cat(head, bytes({0, 1}))},
      {"address length cut", cat(head, bytes({0, 1, 0x40}))},
      {"empty address", cat(head, bytes({0, 1, 0}))},
      {"address longer than the message", cat(cat(head, bytes({0, 1, 10})), text("a:1"))},
      {"address over the limit", cat(head, bytes({0, 1, 0x48, 0x01}))},
  };
  for (const auto& c : cases) {
    auto r = decodeUdpMessage(c.wire.data(), c.wire.size());
    // Unlike a TCP response, a short message is an error here and not a wait for more, since a
    // datagram arrives whole.
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST(Hysteria2Wire, FragmentsFitTheDatagramAndReassemble) {
  const std::string addr = "127.0.0.1:5353";
  // The header for this address takes 8 + 1 + 14 = 23 bytes, so a 1200-byte datagram holds 1177 of
  // payload and a 1217-byte one 1194. The fragment count is a single byte on the wire, which caps
  // it at 255: 2551 bytes at 10 per fragment would need 256 and must be refused.
  struct Case {
    std::string name;
    size_t len, max;
    size_t fragments;  // 0: an error
  } cases[] = {
      {"fits", 100, 1200, 1},
      {"exactly fits", 1200 - udpHeaderLen(addr), 1200, 1},
      {"one byte over", 1201 - udpHeaderLen(addr), 1200, 2},
      {"3000 bytes in 1217-byte datagrams", 3000, 1217, 3},
      {"empty payload", 0, 1200, 1},
      {"255 fragments", 255 * 10, 10 + udpHeaderLen(addr), 255},
      {"256 fragments", 255 * 10 + 1, 10 + udpHeaderLen(addr), 0},
      {"no room after the header", 10, udpHeaderLen(addr), 0},
  };
  for (const auto& c : cases) {
    Bytes payload(c.len);
    // The pattern makes neighbouring fragments differ, so pieces joined in the wrong order would
    // not compare equal.
    for (size_t i = 0; i < c.len; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto parts = fragmentUdp(9, 42, addr, payload.data(), payload.size(), c.max);
    if (c.fragments == 0) {
      EXPECT_FALSE(parts.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(parts.ok()) << c.name << ": " << parts.err.message();
    ASSERT_EQ(parts.value.size(), c.fragments) << c.name;
    Defragger d(4, 1 << 20);
    std::optional<Bytes> whole;
    // Delivered last to first: order on the way in is not guaranteed.
    for (size_t i = parts.value.size(); i-- > 0;) {
      const Bytes& p = parts.value[i];
      EXPECT_LE(p.size(), c.max) << c.name;
      auto m = decodeUdpMessage(p.data(), p.size());
      ASSERT_TRUE(m.ok()) << c.name;
      EXPECT_EQ(m.value.sessionId, 9u);
      EXPECT_EQ(m.value.fragCount, c.fragments);
      EXPECT_EQ(m.value.fragId, i);
      EXPECT_FALSE(whole.has_value()) << c.name << ": complete before the last fragment";
      // The message is moved into feed, so the checks on its fields have to come before this.
      whole = d.feed(std::move(m.value));
    }
    ASSERT_TRUE(whole.has_value()) << c.name;
    EXPECT_EQ(*whole, payload) << c.name;
    EXPECT_EQ(d.pendingPackets(), 0u);
    EXPECT_EQ(d.pendingBytes(), 0u);
  }
}

UdpMessage frag(uint32_t session, uint16_t packet, uint8_t id, uint8_t count, const std::string& data) {
  UdpMessage m;
  m.sessionId = session;
  m.packetId = packet;
  m.fragId = id;
  m.fragCount = count;
  m.address = "a:1";
  m.payload = text(data);
  return m;
}

TEST(Hysteria2Wire, DefraggerIsBounded) {
  {
    Defragger d(2, 1 << 20);
    EXPECT_FALSE(d.feed(frag(1, 1, 0, 2, "a1")));
    EXPECT_FALSE(d.feed(frag(1, 2, 0, 2, "b1")));
    EXPECT_FALSE(d.feed(frag(1, 2, 0, 2, "b1"))) << "a repeat adds nothing";
    EXPECT_EQ(d.pendingPackets(), 2u);
    // Session 2 reuses packet id 1. Were the session ignored, this half would complete "a1" and
    // return a value.
    EXPECT_FALSE(d.feed(frag(2, 1, 1, 2, "c2"))) << "a third packet pushes out the oldest";
    EXPECT_EQ(d.pendingPackets(), 2u);
    // Packet 2 of session 1 and packet 1 of session 2 are held at this point. Restarting packet 1
    // of session 1 makes a third, and packet 2 is the oldest.
    EXPECT_FALSE(d.feed(frag(1, 1, 1, 2, "a2"))) << "the oldest is gone: its second half starts over";
    auto b = d.feed(frag(1, 2, 1, 2, "b2"));
    EXPECT_FALSE(b) << "packet 2 was pushed out by the restarted packet 1";
  }
  {
    Defragger d(8, 10);
    EXPECT_FALSE(d.feed(frag(1, 1, 0, 2, "123456")));
    // Together the two would hold 12 bytes against a budget of 10, so the older packet goes and
    // the newer one stays.
    EXPECT_FALSE(d.feed(frag(1, 2, 0, 2, "123456")));
    EXPECT_LE(d.pendingBytes(), 10u) << "the byte budget holds";
    // The oversized fragment must be turned away without evicting packet 2, which still completes
    // below with 6 + 1 = 7 bytes.
    EXPECT_FALSE(d.feed(frag(1, 3, 0, 2, std::string(11, 'x')))) << "a fragment bigger than the budget";
    EXPECT_LE(d.pendingBytes(), 10u);
    auto two = d.feed(frag(1, 2, 1, 2, "7"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, text("1234567"));
  }
  {
    Defragger d(8, 1 << 20);
    EXPECT_FALSE(d.feed(frag(1, 5, 0, 3, "x")));
    // The two-part packet replaces the three-part one instead of sitting beside it, as the zero
    // count at the end of this block shows.
    EXPECT_FALSE(d.feed(frag(1, 5, 0, 2, "p"))) << "the same id with another count is a new packet";
    auto p = d.feed(frag(1, 5, 1, 2, "q"));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, text("pq"));
    auto whole = d.feed(frag(3, 1, 0, 1, "solo"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, text("solo")) << "unfragmented messages pass straight through";
    EXPECT_EQ(d.pendingPackets(), 0u);
  }
}

}  // namespace
}  // namespace qx::engine::hysteria2
