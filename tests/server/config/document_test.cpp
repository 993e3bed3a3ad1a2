// The document accessors every transform relies on, and the text rules.
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "server/config/document.h"
#include "server/config/text_rules.h"

namespace qx::server {
namespace {

using configtest::J;

std::string tagsOf(const std::vector<Json*>& list) {
  std::string out;
  for (const Json* o : list) out += strOf(*o, "tag") + ",";
  return out;
}

TEST(Document, ObjsSkipsWhatIsNotAnObject) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"outbounds":[{"tag":"a"},1,"x",null,[],{"tag":"b"}]})", "a,b,"},
      {R"({"outbounds":{"tag":"a"}})", ""},
      {R"({"outbounds":"a"})", ""},
      {R"({"outbounds":null})", ""},
      {R"({})", ""},
      {R"([{"tag":"a"}])", ""},
  };
  for (const auto& [text, want] : cases) {
    Json doc = J(text);
    EXPECT_EQ(tagsOf(objs(doc, "outbounds")), want) << text;
    EXPECT_EQ(tagsOf(objsOf(doc, "outbounds")), want) << text;
  }
}

TEST(Document, ObjsGivesTheDocumentsOwnObjects) {
  Json doc = J(R"({"outbounds":[{"tag":"a"},2]})");
  objs(doc, "outbounds")[0]->operator[]("tag") = "changed";
  EXPECT_EQ(marshalJSON(doc), R"({"outbounds":[{"tag":"changed"},2]})");
}

TEST(Document, SetObjsWritesAnArrayOfObjects) {
  Json doc = J(R"({"outbounds":[{"tag":"a"},1,"x"],"other":true})");
  std::vector<Json> list;
  for (Json* o : objs(doc, "outbounds")) list.push_back(*o);
  list.push_back(J(R"({"tag":"b"})"));
  setObjs(doc, "outbounds", list);
  EXPECT_EQ(marshalJSON(doc), R"({"other":true,"outbounds":[{"tag":"a"},{"tag":"b"}]})");
  setObjs(doc, "missing", {});
  EXPECT_EQ(marshalJSON(doc["missing"]), "[]");
}

TEST(Document, RouteOfCreatesAndStoresARoute) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"({"route":{}})"},
      {R"({"route":"x"})", R"({"route":{}})"},
      {R"({"route":[1]})", R"({"route":{}})"},
      {R"({"route":{"final":"direct"}})", R"({"route":{"final":"direct"}})"},
  };
  for (const auto& [in, out] : cases) {
    Json doc = J(in);
    Json& route = routeOf(doc);
    EXPECT_TRUE(route.is_object());
    EXPECT_EQ(marshalJSON(doc), out) << in;
    route["x"] = 1;  // the returned object is the stored one
    EXPECT_EQ(doc["route"]["x"], 1) << in;
  }
}

TEST(Document, StrOfReadsOnlyStrings) {
  Json obj = J(R"({"s":"v","n":5,"b":true,"z":null,"a":["v"],"o":{"s":"v"},"e":""})");
  const std::pair<const char*, const char*> cases[] = {
      {"s", "v"}, {"n", ""}, {"b", ""}, {"z", ""}, {"a", ""}, {"o", ""}, {"e", ""}, {"missing", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(strOf(obj, key), want) << key;
  EXPECT_EQ(strOf(J(R"("x")")), "x");
  EXPECT_EQ(strOf(J("7")), "");
  EXPECT_EQ(strOf(J(R"(["s"])"), "s"), "");  // not an object: nothing to look up
}

TEST(Document, AppendObjsTreatsNonArraysAsEmpty) {
  Json obj = J(R"({"tag":"n"})");
  EXPECT_EQ(marshalJSON(appendObjs(J(R"([1,{"tag":"a"}])"), obj)), R"([1,{"tag":"a"},{"tag":"n"}])");
  EXPECT_EQ(marshalJSON(appendObjs(J("null"), obj)), R"([{"tag":"n"}])");
  EXPECT_EQ(marshalJSON(appendObjs(J(R"({"a":1})"), obj)), R"([{"tag":"n"}])");
}

TEST(Document, InboundRuleForNeedsAnArray) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"inbound":["mixed-in"]})", true},
      {R"({"inbound":["tun-in","mixed-in"]})", true},
      {R"({"inbound":"mixed-in"})", false},
      {R"({"inbound":["Mixed-in"]})", false},
      {R"({"inbound":["mixed-in "]})", false},
      {R"({"inbound":[1,null,["mixed-in"]]})", false},
      {R"({"inbound":[]})", false},
      {R"({})", false},
      {R"(["mixed-in"])", false},
  };
  for (const auto& [rule, want] : cases) EXPECT_EQ(inboundRuleFor(J(rule), "mixed-in"), want) << rule;
}

TEST(Document, ValueTextPrintsDefaultForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("dns-remote")", "dns-remote"},
      {"null", "<nil>"},
      {"true", "true"},
      {"5", "5"},
      {"1.5", "1.5"},
      {"1000000", "1e+06"},
      {"-0", "-0"},
      {R"(["a",1,null])", "[a 1 <nil>]"},
      {R"({"b":[1],"a":"x"})", "map[a:x b:[1]]"},
      {"{}", "map[]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(valueText(J(value)), want) << value;
}

TEST(TextRules, TrimSpaceRemovesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  debug \t\n", "debug"},
      {"\xC2\xA0"
       "free"
       "\xE3\x80\x80",
       "free"},  // NBSP, ideographic space
      {"\xE2\x80\x83"
       "a b"
       "\xC2\x85",
       "a b"},  // em space, NEL
      {"\v\f x", "x"},
      {"   ", ""},
      {"", ""},
      {"a\xff ", "a\xff"},                // invalid byte is not space
      {"\xe4\xb8\xad ", "\xe4\xb8\xad"},  // multi-byte text kept whole
      {"\x80 ", "\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(TextRules, ToLowerTextMapsOntoASCII) {
  EXPECT_EQ(toLowerText("Game.EXE"), "game.exe");
  EXPECT_EQ(toLowerText("\xE2\x84\xAAING.EXE"), "king.exe");  // Kelvin sign
  EXPECT_EQ(toLowerText("\xC4\xB0"
                        "D.BIN"),
            "id.bin");  // capital I with dot
}

}  // namespace
}  // namespace qx::server
