// Taking "host:port" texts apart, as every listen and dial setting is given.
#include <gtest/gtest.h>

#include "platform/net.h"

namespace qx::net {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error containing `err`
    uint16_t port;
    const char* err;
  };
  // The port rows sit on the edges of the range: 65535 is taken and 65536 refused. An IPv6 address
  // needs its brackets, since its own colons would hide where the port begins.
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", 80, ""},
      {"example.test:65535", "example.test", 65535, ""},
      {"[::1]:53", "::1", 53, ""},
      {":1080", "", 1080, ""},
      {"127.0.0.1", nullptr, 0, "missing port in address"},
      {"[::1]", nullptr, 0, "missing port in address"},
      {"[::1:53", nullptr, 0, "missing port in address"},
      {"::1:53", nullptr, 0, "too many colons in address"},
      {"host:", nullptr, 0, "invalid port"},
      {"host:65536", nullptr, 0, "invalid port"},
      {"host:123456", nullptr, 0, "invalid port"},
      {"host:-1", nullptr, 0, "invalid port"},
      {"host:8o", nullptr, 0, "invalid port"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    // The null pointer marks an error row. An empty host, as in ":1080", is a valid result, so the
    // pointer is tested and not the text.
    if (c.host) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.err.message();
      EXPECT_EQ(got.value.host, c.host) << c.in;
      EXPECT_EQ(got.value.port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_NE(got.err.message().find(c.err), std::string::npos) << c.in << ": " << got.err.message();
    }
  }
}

TEST(AddrParse, LiteralsOnlyAndAnEmptyHostListensEverywhere) {
  auto any = Addr::parse(":8080");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any.value.toString(), "0.0.0.0:8080");
  auto v6 = Addr::parse("[::1]:9");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6.value.isV6());
  EXPECT_EQ(v6.value.toString(), "[::1]:9");
  EXPECT_FALSE(Addr::parse("localhost:80").ok()) << "parse never resolves names";
}

TEST(AddrFromIP, TextWithANulByteIsNoAddress) {
  EXPECT_TRUE(Addr::fromIP("172.19.0.2", 0).ok());
  // The lengths are spelled out to keep the NUL bytes. Built from the bare literal, the first text
  // would end after its 10 visible characters and be a valid address.
  for (const std::string& text : {std::string("172.19.0.2\0\0", 12), std::string("::1\0x", 5), std::string("\0", 1)})
    EXPECT_FALSE(Addr::fromIP(text, 0).ok()) << text.size();
}

}  // namespace
}  // namespace qx::net
