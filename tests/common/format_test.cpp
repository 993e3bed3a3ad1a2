#include <gtest/gtest.h>

#include "common/format.h"

using namespace qx;
using namespace std::chrono_literals;

TEST(Format, VerbsAsGoPrintsThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%s|%d|%v", "a", 42, true), "a|42|true"},
      {fmt("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {fmt("%v", std::vector<std::string>{}), "[]"},
      {fmt("%v", nullptr), "<nil>"},
      {fmt("%v", Error{}), "<nil>"},
      {fmt("%q", "mode \"x\"\n"), "\"mode \\\"x\\\"\\n\""},
      {fmt("%q", "中文"), "\"中文\""},
      {fmt("%q", std::string("\x01\xff", 2)), "\"\\x01\\xff\""},
      {fmt("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {fmt("%x", "ab"), "6162"},
      {fmt("%x", 255), "ff"},
      {fmt("%.0f|%.1f", 12.5, 3.14159), "12|3.1"},
      {fmt("%.1f", 0.05), "0.1"},
      {fmt("%5d|%-3s|%03d", 42, "a", 7), "   42|a  |007"},
      {fmt("100%%"), "100%"},
      {fmt("%d"), "%!d(MISSING)"},
      {fmt("%s", Error::make("boom")), "boom"},
      {fmt("%v|%v|%v", 1.5, 1e6, 123456.0), "1.5|1e+06|123456"},
      {fmt("%v", 0.0001), "0.0001"},
      {fmt("%v", 0.00001), "1e-05"},
      {fmt("%d", int64_t{-9}), "-9"},
      {fmt("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, DurationsInCompactForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {5s, "5s"},   {90s, "1m30s"}, {1200ms, "1.2s"},    {250ms, "250ms"},  {1h, "1h0m0s"},
      {1500us, "1.5ms"}, {-2s, "-2s"}, {3ns, "3ns"},   {2us, "2\xC2\xB5s"}, {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
  EXPECT_EQ(fmt("超时 %s: %s", 5s, "netsh"), "超时 5s: netsh");
}

TEST(Format, ErrorfWrapsTheCause) {
  Error sentinel = Error::make("ErrAuth");
  Error e = errorf("open: %w", sentinel);
  EXPECT_EQ(e.message(), "open: ErrAuth");
  EXPECT_TRUE(e.is(sentinel));
  Error outer = errorf("session: %w", e);
  // Identity must survive two layers of wrapping, not just one.
  EXPECT_TRUE(outer.is(sentinel));
  // %v takes over only the text, so the cause cannot be found any more.
  Error plain = errorf("open: %v", sentinel);
  EXPECT_FALSE(plain.is(sentinel));
  EXPECT_FALSE(Error::make("ErrAuth").is(sentinel)) << "identity, not text";
}

TEST(Format, ErrorCodesFollowTheChain) {
  Error sys = Error::withCode("connect: connection refused", 111);
  EXPECT_EQ(errorf("dial: %w", sys).code(), 111);
  // An error that was given no code reports 0.
  EXPECT_EQ(Error::make("x").code(), 0);
}
