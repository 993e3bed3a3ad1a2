// Reading outside JSON so that it serialises as the other implementations'
// tooling does: numbers, broken text in strings, nesting, record lists.
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "server/config/dump.h"
#include "server/config/json_input.h"

namespace qx::server {
namespace {

// The input and the expected output are kept apart because several values change form when written
// back. std::string is used since some rows hold bytes that are not valid UTF-8.
struct RoundTrip {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JSONInput, ValuesSerialiseAsTheyWereRead) {
  const RoundTrip cases[] = {
      {"integers stay integers", R"({"mtu":1400,"neg":-7,"zero":0})", R"({"mtu":1400,"neg":-7,"zero":0})"},
      {"floats keep their value", R"([1.5,1.0,1e3,1E2,0.1,1e-7,1e21,1e-0,2.5e+1])",
       R"([1.5,1,1000,100,0.1,1e-7,1e+21,1,25])"},
      {"negative zero stays negative", R"([-0,-0.0,{"a":-0}])", R"([-0,-0,{"a":-0}])"},
      {"integers beyond 2^53 round like doubles", R"([9007199254740993,12345678901234567890,-9007199254740993])",
       R"([9007199254740992,12345678901234567000,-9007199254740992])"},
      {"2^53 itself stays exact", "[9007199254740992]", "[9007199254740992]"},
      {"HTML characters are escaped", R"({"a<b":"x&y>z"})", R"({"a\u003cb":"x\u0026y\u003ez"})"},
      {"invalid UTF-8 becomes U+FFFD per byte",
       "[\"a\xff\xfe"
       "b\",\"\xe2\x82\"]",
       "[\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"encoded surrogates are invalid UTF-8", "[\"\xed\xa0\x80\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"invalid UTF-8 in keys too", "{\"k\xff\":1}", "{\"k\xEF\xBF\xBD\":1}"},
      {"lone high surrogate escape", R"(["\ud800x"])", "[\"\xEF\xBF\xBDx\"]"},
      {"lone low surrogate escape", R"(["\udc00"])", "[\"\xEF\xBF\xBD\"]"},
      {"high surrogate before another escape", R"(["\ud800\u0041"])",
       "[\"\xEF\xBF\xBD"
       "A\"]"},
      {"surrogate pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"escaped quote and backslash before a minus zero", R"(["\"-0\\",-0])", R"(["\"-0\\",-0])"},
      {"valid multi-byte text unchanged", "[\"\xe4\xb8\xad\xe6\x96\x87\"]", "[\"\xe4\xb8\xad\xe6\x96\x87\"]"},
  };
  for (const auto& c : cases) {
    auto r = parseJSONValue(c.in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(marshalJSON(r.value), c.out) << c.name;
  }
}

// Besides plain syntax errors this covers limits: 1e400 does not fit a double and must be refused,
// not turned into infinity, and one bracket more than maxJSONDepth is too deep.
TEST(JSONInput, RejectsWhatIsNotJSON) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"truncated", "{\"a\":"},
      {"trailing comma", "[1,]"},
      {"trailing text", "{} x"},
      {"number too large", "[1e400]"},
      {"leading zero after minus", "[-01]"},
      {"control character in string", "[\"a\x01\"]"},
      {"bad escape", R"(["\x"])"},
      {"too deep", std::string(maxJSONDepth + 1, '[') + std::string(maxJSONDepth + 1, ']')},
  };
  for (const auto& [name, text] : cases) {
    auto r = parseJSONValue(text);
    EXPECT_FALSE(r.ok()) << name;
    // A failure also has to carry some text, though the wording is left open.
    EXPECT_FALSE(r.err.message().empty()) << name;
  }
}

// Exactly maxJSONDepth nested arrays must pass, the counterpart to the row with one more in the
// rejection test. Reading, writing and destroying the value may each recurse once per level, so
// raising the limit needs enough stack for all three.
TEST(JSONInput, DeepestAllowedNestingSurvivesEveryWalk) {
  std::string text = std::string(maxJSONDepth, '[') + std::string(maxJSONDepth, ']');
  auto r = parseJSONValue(text);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(marshalJSON(r.value), text);
}

// Each of these texts is valid JSON, so the refusal comes from the check of the top-level type and
// not from the parser. Spaces around the object are allowed.
TEST(JSONInput, ObjectRequiredForDocuments) {
  for (const char* text : {"[]", "null", "3", "\"x\"", "true"}) {
    auto r = parseJSONObject(text);
    EXPECT_FALSE(r.ok()) << text;
  }
  auto ok = parseJSONObject(R"( {"a":[1,"b"]} )");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(marshalJSON(ok.value), R"({"a":[1,"b"]})");
}

// Matching covers the whole name: a trailing space, a mere prefix and the empty string all fail.
// The two non-ASCII letters need Unicode case folding, so a plain ASCII tolower would not be
// enough.
TEST(JSONInput, FieldNamesMatchIgnoringCase) {
  EXPECT_TRUE(fieldNameMatches("ready", "ready"));
  EXPECT_TRUE(fieldNameMatches("READY", "ready"));
  EXPECT_TRUE(fieldNameMatches("ReAdY", "ready"));
  EXPECT_TRUE(fieldNameMatches("\xC5\xBFplit", "split"));  // long s folds onto s
  EXPECT_TRUE(fieldNameMatches("\xE2\x84\xAA", "k"));      // Kelvin sign folds onto k
  EXPECT_FALSE(fieldNameMatches("ready ", "ready"));
  EXPECT_FALSE(fieldNameMatches("rea", "ready"));
  EXPECT_FALSE(fieldNameMatches("", "ready"));
}

TEST(JSONInput, DumpCasesDecodeLikeRecords) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<dumpCase> want;
  };
  const Case cases[] = {
      {"empty list", "[]", {}},
      {"null is no cases", "null", {}},
      {"all flags", R"([{"legacy":true,"ready":true,"split":true}])", {{true, true, true}}},
      {"keys in any case", R"([{"LEGACY":true,"Ready":true,"sPlit":false}])", {{true, true, false}}},
      {"null element and null field are zero", R"([null,{"ready":null}])", {{}, {}}},
      {"unknown keys ignored", R"([{"split":true,"extra":[1,{"x":2}]}])", {{false, false, true}}},
      {"a later key for the same field wins",
       R"([{"ready":true,"READY":false},{"Split":false,"split":true}])",
       {{false, false, false}, {false, false, true}}},
  };
  for (const auto& c : cases) {
    auto r = decodeDumpCases(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.name;
  }
  for (const char* bad :
       {"", "{}", R"({"ready":true})", "[1]", R"([{"ready":"yes"}])", R"([{"split":1}])", "[", "\"[]\""}) {
    EXPECT_FALSE(decodeDumpCases(bad).ok()) << bad;
  }
}

TEST(JSONInput, GameEntriesDecodeLikeRecords) {
  auto r = decodeGameEntries(R"([{"process":"Game.exe","tier":"pro","transport":"","ports":"80,udp:5"},)"
                             R"({"Process":"tool.exe","TRANSPORT":"ss","extra":true},null,{"ports":null}])");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.size(), 4u);
  EXPECT_EQ(r.value[0], (gameEntry{"Game.exe", "pro", "", "80,udp:5"}));
  EXPECT_EQ(r.value[1], (gameEntry{"tool.exe", "", "ss", ""}));
  EXPECT_EQ(r.value[2], gameEntry{});
  EXPECT_EQ(r.value[3], gameEntry{});

  auto bad = decodeGameEntries(R"([{"process":5}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err.message().find("process"), std::string::npos) << bad.err.message();
  EXPECT_FALSE(decodeGameEntries(R"([{"ports":[80]}])").ok());
  EXPECT_FALSE(decodeGameEntries("").ok());
}

}  // namespace
}  // namespace qx::server
