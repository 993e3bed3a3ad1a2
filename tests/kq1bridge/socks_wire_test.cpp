// The SOCKS5 wire pieces: request addresses, replies, and UDP headers in
// both directions, including short and hostile input.
#include <gtest/gtest.h>

#include "kq1bridge/socks.h"
#include "kq1bridge/udp_relay.h"
#include "kq1bridge/testing_bytes.h"

namespace qx::kq1bridge {
namespace {

using testing_bytes::hex;
using testing_bytes::unhex;

// A reader over a fixed buffer that fails once the buffer runs out.
ReadExact readerOver(const Bytes& b, size_t* pos) {
  // The reader holds a reference to the buffer and a pointer to the position, so both must outlive
  // it. A read that asks for more than is left copies nothing and leaves the position where it
  // was.
  return [&b, pos](uint8_t* out, size_t n) -> Error {
    if (*pos + n > b.size()) return Error::make("EOF");
    std::copy(b.begin() + static_cast<long>(*pos), b.begin() + static_cast<long>(*pos + n), out);
    *pos += n;
    return {};
  };
}

TEST(ReadAddr, EachTypeAndTheTargetText) {
  struct Case {
    uint8_t atyp;
    std::string rest;  // hex after the type byte
    std::string target;
  } cases[] = {
      {kAtypIPv4, "7f0000010050", "127.0.0.1:80"},
      {kAtypIPv6,
       "00000000000000000000000000000001"
       "0050",
       "[::1]:80"},
      {kAtypName,
       "0b6578616d706c652e6f7267"
       "01bb",
       "example.org:443"},
      // Names are taken as they are, even with a colon inside.
      {kAtypName,
       "03613a62"
       "0001",
       "[a:b]:1"},
      {kAtypName,
       "00"
       "0035",
       ":53"},
  };
  for (const auto& c : cases) {
    Bytes b = unhex(c.rest);
    size_t pos = 0;
    auto hp = readAddr(readerOver(b, &pos), c.atyp);
    ASSERT_TRUE(hp.ok()) << c.target << ": " << hp.err.message();
    EXPECT_EQ(joinHostPort(hp.value.host, hp.value.port), c.target);
    EXPECT_EQ(pos, b.size()) << c.target << ": reads exactly the address";
  }
}

TEST(ReadAddr, UnknownTypeAndShortInput) {
  size_t pos = 0;
  Bytes none;
  EXPECT_EQ(readAddr(readerOver(none, &pos), 2).err.message(), "未知 ATYP 2");
  EXPECT_EQ(readAddr(readerOver(none, &pos), 0xff).err.message(), "未知 ATYP 255");
  struct Short {
    uint8_t atyp;
    std::string hex;
  } cases[] = {
      {kAtypIPv4, "7f0000"},     {kAtypIPv4, "7f000001"},
      {kAtypIPv4, "7f00000100"}, {kAtypName, ""},
      {kAtypName, "0a6162"},     {kAtypName, "02616200"},
      {kAtypIPv6, "0000"},       {kAtypIPv6, "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    Bytes b = unhex(c.hex);
    pos = 0;
    EXPECT_FALSE(readAddr(readerOver(b, &pos), c.atyp).ok()) << c.hex << " type " << int(c.atyp);
  }
}

TEST(Replies, AddressOnlyWhenIPv4) {
  struct Case {
    std::string addr;  // empty: no address
    std::string want;
  } cases[] = {
      {"127.0.0.1:1080",
       "05000001"
       "7f000001"
       "0438"},
      {"[::ffff:10.1.2.3]:53",
       "05000001"
       "0a010203"
       "0035"},
      {"[::1]:1080",
       "05000001"
       "00000000"
       "0438"},
      {"",
       "05000001"
       "00000000"
       "0000"},
  };
  for (const auto& c : cases) {
    net::Addr a;
    if (!c.addr.empty()) a = net::Addr::parse(c.addr).value;
    EXPECT_EQ(hex(replyAddrBytes(kRepSuccess, a)), c.want) << c.addr;
  }
  EXPECT_EQ(hex(replyBytes(kRepCommandNotSupported)), "05070001000000000000");
  EXPECT_EQ(hex(replyBytes(kRepRefused)), "05050001000000000000");
}

TEST(SocksUDPAddress, LengthAndParse) {
  std::string name255(255, 'n');
  Bytes longName{kAtypName, 255};
  longName.insert(longName.end(), name255.begin(), name255.end());
  longName.push_back(0x12);
  longName.push_back(0x34);
  struct Case {
    Bytes b;
    size_t len;
    std::string target;  // empty: parse fails
  } cases[] = {
      {unhex("017f0000010035"), 7, "127.0.0.1:53"},
      {unhex("017f0000010035ffff"), 7, "127.0.0.1:53"},  // data after the address
      {unhex("017f00000100"), 7, ""},                    // port cut short
      {unhex("04"
             "00000000000000000000000000000001"
             "1f90"),
       19, "[::1]:8080"},
      {unhex("04"
             "0000000000000000"),
       19, ""},
      {unhex("03096c6f63616c686f73740035"), 13, "localhost:53"},
      {unhex("03096c6f63616c"), 13, ""},
      {unhex("03"), 0, ""},  // a name needs its length byte
      {unhex("020000"), 0, ""},
      {Bytes{}, 0, ""},
      {longName, 259, name255 + ":4660"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socksAddrLen(c.b), c.len) << hex(c.b);
    auto hp = parseSocksAddr(c.b);
    if (c.target.empty()) {
      EXPECT_EQ(hp.err.message(), "地址段不完整") << hex(c.b);
    } else {
      ASSERT_TRUE(hp.ok()) << hex(c.b);
      EXPECT_EQ(joinHostPort(hp.value.host, hp.value.port), c.target);
    }
  }
}

TEST(BuildSocksUDP, HeaderByAddressKind) {
  const Bytes data{'h', 'i'};
  struct Case {
    std::string addr;
    std::string want;  // hex; empty: nothing is built
  } cases[] = {
      {"127.0.0.1:53",
       "000000"
       "01"
       "7f000001"
       "0035"
       "6869"},  // 10-byte header
      {"[::ffff:127.0.0.1]:53",
       "000000"
       "01"
       "7f000001"
       "0035"
       "6869"},  // mapped IPv4 stays IPv4
      {"[::1]:53",
       "000000"
       "04"
       "00000000000000000000000000000001"
       "0035"
       "6869"},  // 22-byte header
      {"dns.example:53",
       "000000"
       "03"
       "0b"
       "646e732e6578616d706c65"
       "0035"
       "6869"},
      {"127.0.0.1:notaport",
       "000000"
       "01"
       "7f000001"
       "0000"
       "6869"},
      {"127.0.0.1:",
       "000000"
       "01"
       "7f000001"
       "0000"
       "6869"},
      {"no-port", ""},
      {"::1:53", ""},  // an IPv6 host without brackets
      {"[::1", ""},
  };
  for (const auto& c : cases) {
    auto d = buildSocksUDP(c.addr, data);
    if (c.want.empty()) {
      EXPECT_FALSE(d.has_value()) << c.addr;
    } else {
      ASSERT_TRUE(d.has_value()) << c.addr;
      EXPECT_EQ(hex(*d), c.want) << c.addr;
    }
  }
}

TEST(BuildSocksUDP, NameLengthLimit) {
  auto ok = buildSocksUDP(std::string(255, 'a') + ":1", {});
  ASSERT_TRUE(ok.has_value());
  // Three leading bytes, type and length, the name, then the port: 262 bytes with no data.
  EXPECT_EQ(ok->size(), 3u + 2 + 255 + 2);
  EXPECT_EQ((*ok)[4], 255);
  // The length byte cannot describe a longer name: nothing is built.
  EXPECT_FALSE(buildSocksUDP(std::string(256, 'a') + ":1", {}).has_value());
}

TEST(UdpMessage, LayoutAndRoundTripThroughTheHeaderParser) {
  Bytes m = udpMessage("[::1]:53", Bytes{1, 2, 3});
  EXPECT_EQ(hex(m),
            "03"
            "0008"
            "5b3a3a315d3a3533"
            "010203");
  // What a relay answers with this text becomes a SOCKS header that parses back.
  auto d = buildSocksUDP("[::1]:53", Bytes{1, 2, 3});
  ASSERT_TRUE(d.has_value());
  auto hp = parseSocksAddr(ByteView(*d).subspan(3));
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(joinHostPort(hp.value.host, hp.value.port), "[::1]:53");
}

TEST(HostPort, SplitAndJoin) {
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("example.org", 443), "example.org:443");
  std::string h, p;
  // Brackets are removed from the host. The port is handed back as text without a check, so a.b:c
  // splits successfully.
  ASSERT_TRUE(splitHostPort("[fe80::1]:9", &h, &p));
  EXPECT_EQ(h, "fe80::1");
  EXPECT_EQ(p, "9");
  ASSERT_TRUE(splitHostPort("a.b:c", &h, &p));
  EXPECT_EQ(h, "a.b");
  EXPECT_EQ(p, "c");
  // These fail for lack of a port, for several colons without brackets, or for something other
  // than a colon after the bracket.
  for (const char* bad : {"", "x", "a:b:c", "[::1]", "[::1]x"}) EXPECT_FALSE(splitHostPort(bad, &h, &p)) << bad;
}

}  // namespace
}  // namespace qx::kq1bridge
