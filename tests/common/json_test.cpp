#include <gtest/gtest.h>

#include "common/json.h"

using namespace qx;

TEST(JsonWriter, MatchesGoEncoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"s":"<a>&b"})", R"({"s":"\u003ca\u003e\u0026b"})"},
      {R"({"mtu":1400,"f":1.5,"g":1400.0,"h":1e21,"i":1e-7,"j":0.000001})",
       R"({"f":1.5,"g":1400,"h":1e+21,"i":1e-7,"j":0.000001,"mtu":1400})"},
      // Large doubles: shortest digits padded with zeros, as Go writes them.
      {R"([12345678901234567890.0,1e20,123456789012345678.0,-0.5,0.1,100.25])",
       R"([12345678901234567000,100000000000000000000,123456789012345680,-0.5,0.1,100.25])"},
      {R"(["中文","\u2028","\u0001","tab\t"])", R"(["中文","\u2028","\u0001","tab\t"])"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},
      {R"(-0.0)", "-0"},
      {R"(12345678901234567890)", "12345678901234567890"},
      {R"(-42)", "-42"},
  };
  for (const auto& c : cases) {
    auto j = parseJSON(c.in);
    ASSERT_TRUE(j.ok()) << c.in;
    EXPECT_EQ(marshalJSON(j.value), c.want) << c.in;
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacement) {
  std::string out;
  appendJSONString(out, std::string("a\xff"
                                    "b",
                                    3));
  EXPECT_EQ(out, R"("a\ufffdb")");
}

TEST(JsonReader, LenientFieldsAndErrors) {
  auto j = parseJSON(R"({"token":5,"mode":"full","on":true})").value;
  // A number under "token" reads as an empty string, just like a missing key, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(jsonStr(j, "token"), "");
  EXPECT_EQ(jsonStr(j, "mode"), "full");
  EXPECT_EQ(jsonStr(j, "missing"), "");
  EXPECT_TRUE(jsonBool(j, "on"));
  EXPECT_FALSE(jsonBool(j, "mode"));
  EXPECT_FALSE(parseJSON("{").ok());
  EXPECT_FALSE(parseJSON("").ok());
}
