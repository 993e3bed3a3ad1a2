// Template loading, retired-exit removal, the split transform, the copy,
// the core's log settings and serialisation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config_test_support.h"
#include "server/config/base_transforms.h"
#include "server/config/template.h"

namespace qx::server {
namespace {

using configtest::ConfigTest;
using configtest::J;
using Strings = std::vector<std::string>;

using TemplateTest = ConfigTest;

TEST_F(TemplateTest, LoadsTheTemplateObject) {
  writeTemplate(R"({"route":{"final":"wg-ep"},"mtu":1400,"ratio":1.5})");
  auto doc = loadTemplate(root.string(), "");
  ASSERT_TRUE(doc.ok()) << doc.err.message();
  EXPECT_EQ(marshalJSON(doc.value), R"({"mtu":1400,"ratio":1.5,"route":{"final":"wg-ep"}})");
}

TEST_F(TemplateTest, MissingTemplateNamesThePath) {
  auto doc = loadTemplate(root.string(), "");
  ASSERT_FALSE(doc.ok());
  std::string path = (root / "qx-core-tun.json").string();
  EXPECT_EQ(doc.err.message(), "模板缺失: " + path + " (open " + path + ": No such file or directory)");
  EXPECT_NE(doc.err.cause().code(), 0);  // the system cause stays attached
}

TEST_F(TemplateTest, UnreadableTemplateIsMissing) {
  std::filesystem::create_directory(root / "qx-core-tun.json");
  auto doc = loadTemplate(root.string(), "");
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.err.message().starts_with("模板缺失: " + (root / "qx-core-tun.json").string() + " ("))
      << doc.err.message();
}

TEST_F(TemplateTest, UnparsableTemplateNamesThePath) {
  const char* cases[] = {"", "   ", "{", "[]", "null", "42", "{\"a\":1}{}", "{\"a\":1e999}"};
  std::string prefix = "模板解析失败: " + (root / "qx-core-tun.json").string() + " (";
  for (const char* text : cases) {
    writeTemplate(text);
    auto doc = loadTemplate(root.string(), "");
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_TRUE(doc.err.message().starts_with(prefix)) << doc.err.message();
    EXPECT_TRUE(doc.err.message().ends_with(")")) << doc.err.message();
    EXPECT_FALSE(doc.err.cause().message().empty()) << text;
  }
}

TEST_F(TemplateTest, ReadFreshEveryTime) {
  writeTemplate(R"({"v":1})");
  ASSERT_EQ(marshalJSON(loadTemplate(root.string(), "").value), R"({"v":1})");
  writeTemplate(R"({"v":2})");
  EXPECT_EQ(marshalJSON(loadTemplate(root.string(), "").value), R"({"v":2})");
}

using StripTest = ConfigTest;

TEST_F(StripTest, RemovesRetiredExitsAndKeepsTheOrder) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"},{"tag":"ss-out","type":"shadowsocks"},{"tag":"wg-out"},
                  {"tag":"hy2-out"},{"tag":"mine","x":[1.5]}],
                  "route":{"rules":[{"outbound":"ss-out"}],"final":"hy2-out"}})");
  EXPECT_EQ(stripLegacyOutbounds(doc), 2);
  EXPECT_EQ(marshalJSON(doc["outbounds"]), R"([{"tag":"direct"},{"tag":"wg-out"},{"tag":"mine","x":[1.5]}])");
  // References are the remap's business.
  EXPECT_EQ(marshalJSON(doc["route"]), R"({"final":"hy2-out","rules":[{"outbound":"ss-out"}]})");
  EXPECT_EQ(messages(), Strings{"[SB] 已移除 sing-box 遗留出站 2 个 (SS/HY2 已下线)"});
}

TEST_F(StripTest, NothingRetiredLeavesTheDocumentAlone) {
  const char* cases[] = {
      R"({"outbounds":[{"tag":"direct"},7,"ss-out",null,{"tag":["ss-out"]},{"tag":"SS-OUT"}]})",
      R"({"outbounds":"ss-out"})",
      R"({"other":1})",
  };
  for (const char* text : cases) {
    Json doc = J(text);
    std::string before = marshalJSON(doc);
    EXPECT_EQ(stripLegacyOutbounds(doc), 0) << text;
    EXPECT_EQ(marshalJSON(doc), before);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(StripTest, RemovalDropsNonObjectElements) {
  Json doc = J(R"({"outbounds":[1,{"tag":"hy2-out"},{"tag":"direct"},"x"]})");
  EXPECT_EQ(stripLegacyOutbounds(doc), 1);
  EXPECT_EQ(marshalJSON(doc["outbounds"]), R"([{"tag":"direct"}])");
}

using SplitTest = ConfigTest;

TEST_F(SplitTest, MixedInboundBecomesTheGameEntrance) {
  Json doc = J(R"({"inbounds":[{"type":"tun","tag":"tun-in","mtu":9000},{"type":"mixed","tag":"mixed-in","listen_port":2080}],
                  "route":{"final":"direct","auto_detect_interface":true,"rules":[
                    {"action":"sniff"},
                    {"inbound":["mixed-in"],"outbound":"direct"},
                    {"inbound":"mixed-in","outbound":"direct"},
                    {"inbound":["tun-in","mixed-in"],"outbound":"wg-ep"},
                    "odd",
                    {"inbound":["tun-in"],"outbound":"direct"}]}})");
  applySplitTransform(doc);
  EXPECT_EQ(marshalJSON(doc), marshalJSON(J(R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen_port":2080}],
                  "route":{"final":"wg-ep","auto_detect_interface":true,"rules":[
                    {"action":"sniff"},
                    {"inbound":"mixed-in","outbound":"direct"},
                    "odd",
                    {"inbound":["tun-in"],"outbound":"direct"}]}})")));
  EXPECT_EQ(messages(), Strings{"[SB] split 模式摘掉 2 条「系统代理->直连」规则 (mixed-in 在这里是游戏入口)"});
}

TEST_F(SplitTest, EdgesOfTheDocument) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"no route: created with only final", R"({"inbounds":[{"type":"tun"}]})",
       R"({"inbounds":[],"route":{"final":"wg-ep"}})"},
      {"inbounds always rewritten, non-objects dropped", R"({"inbounds":[1,{"type":"mixed"},"tun"],"route":{}})",
       R"({"inbounds":[{"type":"mixed"}],"route":{"final":"wg-ep"}})"},
      {"missing inbounds become an empty list", R"({"route":{"final":"x","rules":"bad"}})",
       R"({"inbounds":[],"route":{"final":"wg-ep","rules":"bad"}})"},
      {"type compared exactly", R"({"inbounds":[{"type":"TUN"},{"type":"tun "}]})",
       R"({"inbounds":[{"type":"TUN"},{"type":"tun "}],"route":{"final":"wg-ep"}})"},
      {"rules without mixed-in untouched", R"({"route":{"rules":[{"inbound":["x"]},2]}})",
       R"({"inbounds":[],"route":{"final":"wg-ep","rules":[{"inbound":["x"]},2]}})"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.in);
    applySplitTransform(doc);
    EXPECT_EQ(marshalJSON(doc), marshalJSON(J(c.out))) << c.name;
  }
  EXPECT_TRUE(messages().empty());
}

TEST(DeepCopy, IsIndependentAndEqual) {
  Json doc = J(R"({"a":[1,1.5,{"b":"<x>"}],"n":null,"big":12345678901234567890})");
  Json copy = deepCopy(doc);
  EXPECT_EQ(marshalJSON(copy), marshalJSON(doc));
  copy["a"][2]["b"] = "changed";
  EXPECT_EQ(doc["a"][2]["b"], "<x>");
}

TEST(DeepCopy, UnserialisableGivesAnEmptyObject) {
  Json doc = J(R"({"a":1})");
  doc["bad"] = std::nan("");
  EXPECT_EQ(marshalJSON(deepCopy(doc)), "{}");
}

TEST(MarshalCfg, CompactSortedAndFailsOnNonFinite) {
  Json doc = J(R"({"z":1,"a":{"y":[true,null],"b":"&"}})");
  auto text = marshalCfg(doc);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, R"({"a":{"b":"\u0026","y":[true,null]},"z":1})");

  doc["a"]["inf"] = std::numeric_limits<double>::infinity();
  auto bad = marshalCfg(doc);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.message(), "配置序列化失败: json: unsupported value: +Inf");
}

class LogSettingsTest : public ConfigTest {
 protected:
  void TearDown() override {
    unsetenv("QX_LOG_LEVEL");
    ConfigTest::TearDown();
  }
  std::string corePath() const { return (root / "qx-core.log").string(); }
};

TEST_F(LogSettingsTest, OutputInRunDirectoryAndLevelFromEnvironment) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    const char* in;
    const char* wantLevel;  // nullptr: no "level" key
    bool logged;
  };
  const Case cases[] = {
      {"unset keeps the template level", nullptr, R"({"log":{"level":"warn","timestamp":true}})", "warn", false},
      {"blanks only keep it too", " \t ", R"({"log":{"level":"warn"}})", "warn", false},
      {"trimmed value replaces it", "  debug ", R"({"log":{"level":"warn"}})", "debug", true},
      {"missing log object created", "info", R"({})", "info", true},
      {"non-object log replaced", nullptr, R"({"log":"x"})", nullptr, false},
  };
  for (const auto& c : cases) {
    log->fresh();
    if (c.env) setenv("QX_LOG_LEVEL", c.env, 1);
    else unsetenv("QX_LOG_LEVEL");
    Json doc = J(c.in);
    applyLogSettings(doc, root.string());
    ASSERT_TRUE(doc["log"].is_object()) << c.name;
    EXPECT_EQ(doc["log"]["output"], corePath()) << c.name;
    if (c.wantLevel) {
      EXPECT_EQ(doc["log"]["level"], c.wantLevel) << c.name;
    } else {
      EXPECT_FALSE(doc["log"].contains("level")) << c.name;
    }
    Strings want;
    if (c.logged) want.push_back(std::string("[SB] sing-box 日志级别被 QX_LOG_LEVEL 覆盖为 ") + c.wantLevel);
    EXPECT_EQ(messages(), want) << c.name;
  }
  Json keep = J(R"({"log":{"timestamp":true,"disabled":false}})");
  applyLogSettings(keep, root.string());
  EXPECT_EQ(keep["log"]["timestamp"], true);
  EXPECT_EQ(keep["log"]["disabled"], false);
}

TEST_F(LogSettingsTest, CoreLogRotatedLikeTheBackendLog) {
  configtest::writeFile(root / "qx-core.log", std::string(logMaxBytes + 1, 'x'));
  configtest::writeFile(root / "qx-core.log.1", "older");
  Json doc = J("{}");
  applyLogSettings(doc, root.string());
  EXPECT_FALSE(std::filesystem::exists(root / "qx-core.log"));
  EXPECT_EQ(std::filesystem::file_size(root / "qx-core.log.1"), static_cast<uintmax_t>(logMaxBytes + 1));
  EXPECT_EQ(configtest::readFile(root / "qx-core.log.2"), "older");

  configtest::writeFile(root / "qx-core.log", std::string(logMaxBytes, 'y'));  // at the limit: kept
  applyLogSettings(doc, root.string());
  EXPECT_EQ(std::filesystem::file_size(root / "qx-core.log"), static_cast<uintmax_t>(logMaxBytes));
}

}  // namespace
}  // namespace qx::server
