// Dump mode: the legacy template, the per-case pipeline, the inputs and
// their errors, and golden dumps compared byte for byte (in process and
// through the real program).
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "config_test_support.h"
#include "server/config/dump.h"
#include "server/config/json_input.h"

namespace qx::server {
namespace {

using configtest::ConfigTest;
using configtest::J;
using configtest::readFile;
using configtest::writeFile;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class DumpTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    unsetenv("QX_DUMP_CASES");
    unsetenv("QX_DUMP_GAMES");
  }
  void TearDown() override {
    unsetenv("QX_DUMP_CASES");
    unsetenv("QX_DUMP_GAMES");
    ConfigTest::TearDown();
  }
  static void setInputs(const std::string& cases, const std::string& games) {
    setenv("QX_DUMP_CASES", cases.c_str(), 1);
    setenv("QX_DUMP_GAMES", games.c_str(), 1);
  }
};

TEST_F(DumpTest, LegacyTemplateShape) {
  Json doc = J(R"({"outbounds":[{"tag":"mine"}],"route":{"final":"wg-ep","rules":[{"outbound":"wg-ep"},3]},"x":1})");
  applyLegacyTemplate(doc);
  EXPECT_EQ(marshalJSON(doc), marshalJSON(J(R"({"x":1,
    "outbounds":[{"type":"direct","tag":"direct"},
      {"type":"shadowsocks","tag":"ss-out","server":"1.2.3.4","server_port":8443,"method":"aes-128-gcm","password":"dump-password"},
      {"type":"hysteria2","tag":"hy2-out","server":"1.2.3.4","server_port":8443,"password":"dump-password"}],
    "route":{"final":"ss-out","rules":[
      {"domain_suffix":["ss.legacy.example"],"outbound":"ss-out"},
      {"domain_suffix":["hy2.legacy.example"],"outbound":"hy2-out"},
      {"outbound":"wg-ep"},3]}})")));
  EXPECT_EQ(std::string(legacyPasswordPlaceholder).size(), 13u);

  Json bare = J(R"({"route":"x"})");
  applyLegacyTemplate(bare);
  EXPECT_EQ(bare["route"]["rules"].size(), 2u);
  EXPECT_EQ(bare["route"]["final"], "ss-out");
}

TEST_F(DumpTest, CaseFlagsShapeTheDocument) {
  Json tmpl = J(R"({"inbounds":[{"type":"tun"},{"type":"mixed","tag":"mixed-in"}],
    "outbounds":[{"type":"direct","tag":"direct"},{"tag":"hy2-out"}],
    "endpoints":[{"type":"wireguard","tag":"warp-ep","mtu":1280}],
    "route":{"final":"wg-ep","rules":[{"inbound":["mixed-in"],"outbound":"direct"},{"outbound":"warp-ep"}]}})");
  std::vector<gameEntry> games{{"g.exe", "", "", ""}};

  Json plain = buildDumpDocument(tmpl, {}, games);
  EXPECT_EQ(marshalJSON(plain["outbounds"]), R"([{"tag":"direct","type":"direct"}])");
  EXPECT_EQ(plain["route"]["final"], "direct");
  EXPECT_EQ(plain["inbounds"].size(), 2u);
  EXPECT_EQ(plain["route"]["rules"].size(), 4u);
  EXPECT_EQ(plain["route"]["rules"][3]["outbound"], "direct");  // warp-ep is managed: remapped

  Json ready = buildDumpDocument(tmpl, {false, true, false}, games);
  EXPECT_EQ(marshalJSON(ready["endpoints"]), R"([{"address":["10.77.0.6/32"],"mtu":1400,"peers":[],"private_key":")" +
                                                 std::string(dumpPrivateKeyPlaceholder) +
                                                 R"(","tag":"wg-ep","type":"wireguard"}])");
  EXPECT_EQ(ready["route"]["final"], "wg-ep");
  EXPECT_EQ(ready["route"]["rules"][1]["outbound"], "direct");  // game rules keep direct
  EXPECT_EQ(ready["route"]["rules"][3]["outbound"], "wg-ep");

  Json split = buildDumpDocument(tmpl, {false, false, true}, games);
  EXPECT_EQ(marshalJSON(split["inbounds"]), R"([{"tag":"mixed-in","type":"mixed"}])");
  EXPECT_EQ(split["route"]["final"], "direct");  // "wg-ep" is not in the document
  EXPECT_EQ(split["route"]["rules"].size(), 3u);

  Json legacy = buildDumpDocument(tmpl, {true, false, false}, games);
  const Json& rules = legacy["route"]["rules"];
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0]["inbound"][0], "mixed-in");  // the exemption stays first
  EXPECT_EQ(rules[1]["process_name"][0], "g.exe");
  EXPECT_EQ(marshalJSON(rules[3]), R"({"domain_suffix":["ss.legacy.example"],"outbound":"direct"})");
  EXPECT_EQ(marshalJSON(rules[4]), R"({"domain_suffix":["hy2.legacy.example"],"outbound":"direct"})");
  EXPECT_EQ(legacy["route"]["final"], "direct");
  EXPECT_EQ(marshalJSON(legacy["outbounds"]), R"([{"tag":"direct","type":"direct"}])");

  // The template itself is never edited.
  EXPECT_EQ(tmpl["outbounds"].size(), 2u);
  EXPECT_EQ(tmpl["route"]["final"], "wg-ep");
}

TEST_F(DumpTest, CasesDoNotInfluenceEachOther) {
  writeTemplate(R"({"outbounds":[{"tag":"direct"}],"route":{"final":"wg-ep"}})");
  setInputs(R"([{}])", "[]");
  auto alone = runDumpConfig(root.string(), "");
  ASSERT_TRUE(alone.ok()) << alone.err.message();
  setInputs(R"([{"legacy":true,"ready":true,"split":true},{}])", "[]");
  auto after = runDumpConfig(root.string(), "");
  ASSERT_TRUE(after.ok()) << after.err.message();
  auto docs = J(after.value);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ("[" + marshalJSON(docs[1]) + "]", alone.value);
}

TEST_F(DumpTest, EmptyCaseListGivesAnEmptyArray) {
  writeTemplate(R"({"outbounds":[{"tag":"direct"}]})");
  for (const char* cases : {"[]", " [ ] ", "null"}) {
    setInputs(cases, R"([{"process":"g.exe"}])");
    auto r = runDumpConfig(root.string(), "");
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, "[]") << cases;
  }
}

TEST_F(DumpTest, InputErrorsNameTheInput) {
  writeTemplate(R"({"outbounds":[{"tag":"direct"}]})");
  struct Case {
    const char* cases;  // nullptr: unset
    const char* games;
    const char* prefix;
  };
  const Case cases[] = {
      {nullptr, "[]", "QX_DUMP_CASES: "},
      {"", "[]", "QX_DUMP_CASES: "},
      {"[{", "[]", "QX_DUMP_CASES: "},
      {R"([{"ready":1}])", "[]", "QX_DUMP_CASES: "},
      {R"({"ready":true})", "[]", "QX_DUMP_CASES: "},
      {"[]", nullptr, "QX_DUMP_GAMES: "},
      {"[]", "", "QX_DUMP_GAMES: "},
      {"[]", R"([{"process":["a.exe"]}])", "QX_DUMP_GAMES: "},
      {"[{", "", "QX_DUMP_CASES: "},  // the cases are decoded first
  };
  for (const auto& c : cases) {
    if (c.cases) setenv("QX_DUMP_CASES", c.cases, 1);
    else unsetenv("QX_DUMP_CASES");
    if (c.games) setenv("QX_DUMP_GAMES", c.games, 1);
    else unsetenv("QX_DUMP_GAMES");
    auto r = runDumpConfig(root.string(), "");
    ASSERT_FALSE(r.ok()) << (c.cases ? c.cases : "unset") << " / " << (c.games ? c.games : "unset");
    EXPECT_TRUE(r.err.message().starts_with(c.prefix)) << r.err.message();
    EXPECT_GT(r.err.message().size(), std::string(c.prefix).size());
    EXPECT_FALSE(r.err.cause().message().empty());  // the decoder's error stays attached
  }
}

TEST_F(DumpTest, TemplateErrorsPassThroughUnchanged) {
  setInputs("[{}]", "[]");
  auto missing = runDumpConfig(root.string(), "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err.message().starts_with("模板缺失: ")) << missing.err.message();
  writeTemplate("[1]");
  auto bad = runDumpConfig(root.string(), "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err.message().starts_with("模板解析失败: ")) << bad.err.message();
}

TEST_F(DumpTest, DeepestAllowedTemplateRunsThroughEveryStep) {
  // Nested values in every place a transform copies or prints: an exit, a
  // rule, a DNS server's tag (printed in the log) and an untouched key.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string deep = nested(maxJSONDepth - 4);
  writeTemplate(R"({"x":)" + nested(maxJSONDepth - 1) + R"(,"outbounds":[{"tag":"direct","deep":)" + deep +
                R"(},{"tag":"ss-out"}],"route":{"rules":[{"outbound":"wg-ep","deep":)" + deep +
                R"(}]},"dns":{"servers":[{"tag":)" + deep + R"(,"detour":"direct"}]}})");
  setInputs(R"([{"legacy":true,"ready":true,"split":true},{}])", R"([{"process":"g.exe","ports":"1"}])");
  auto r = runDumpConfig(root.string(), "");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_NE(r.value.find(nested(maxJSONDepth - 1)), std::string::npos);
  std::string dnsLine = "[SB] DNS " + deep + R"( 删掉通道 detour "direct" (直连解析, 不走游戏加速))";
  auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), dnsLine), 2);

  writeTemplate(R"({"x":)" + nested(maxJSONDepth) + "}");
  auto tooDeep = runDumpConfig(root.string(), "");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_TRUE(tooDeep.err.message().starts_with("模板解析失败: ")) << tooDeep.err.message();
}

// One golden set: the template, the two inputs and what the dump must print
// and log, under tests/fixtures/config/<name>/.
struct Golden {
  std::string name;
  fs::path dir;
  std::string cases, games, expected;
  Strings expectedLog;
};

std::string trimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Strings splitLines(const std::string& text) {
  Strings out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<Golden> goldenSets() {
  const char* src = std::getenv("QX_SOURCE_DIR");
  std::vector<Golden> out;
  if (!src) return out;
  for (const auto& entry : fs::directory_iterator(fs::path(src) / "tests" / "fixtures" / "config")) {
    if (!entry.is_directory()) continue;
    Golden g;
    g.name = entry.path().filename().string();
    g.dir = entry.path();
    g.cases = readFile(g.dir / "cases.json");
    g.games = readFile(g.dir / "games.json");
    g.expected = trimNewline(readFile(g.dir / "expected.json"));
    g.expectedLog = splitLines(readFile(g.dir / "expected.log"));
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const Golden& a, const Golden& b) { return a.name < b.name; });
  return out;
}

TEST_F(DumpTest, GoldenDumpsInProcess) {
  auto sets = goldenSets();
  ASSERT_GE(sets.size(), 3u) << "golden sets missing under tests/fixtures/config";
  for (const auto& g : sets) {
    log->fresh();
    fs::copy_file(g.dir / "qx-core-tun.json", root / "qx-core-tun.json", fs::copy_options::overwrite_existing);
    setInputs(g.cases, g.games);
    auto r = runDumpConfig(root.string(), "");
    ASSERT_TRUE(r.ok()) << g.name << ": " << r.err.message();
    EXPECT_FALSE(g.expected.empty()) << g.name;
    EXPECT_EQ(r.value, g.expected) << g.name;
    EXPECT_EQ(messages(), g.expectedLog) << g.name;
  }
}

// Runs a command through the shell, returning its standard output and exit status.
std::pair<std::string, int> runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class DumpProgramTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    const char* bin = std::getenv("QX_BIN_DIR");
    program = bin ? fs::path(bin) / "QuarixServer" : fs::path();
    if (program.empty() || !fs::exists(program))
      GTEST_SKIP() << "QuarixServer is not built in QX_BIN_DIR; build it to run the program test";
  }

  // The program's run: stdout and stderr kept apart, exit status.
  struct Run {
    std::string out, err;
    int status;
  };
  Run dump(const fs::path& dir) {
    fs::path errFile = root / "stderr.txt";
    auto [out, status] = runCommand(shellQuote(program.string()) + " -dumpcfg -root " + shellQuote(dir.string()) +
                                    " 2>" + shellQuote(errFile.string()));
    return {out, readFile(errFile), status};
  }

  fs::path program;
};

TEST_F(DumpProgramTest, GoldenDumpsThroughTheProgram) {
  auto sets = goldenSets();
  ASSERT_GE(sets.size(), 3u);
  // Time stamp and optional prefix of a backend log file line.
  const RE2 stamp(R"(^(\[QX\] )?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& g : sets) {
    fs::path dir = root / g.name;
    fs::create_directory(dir);
    fs::copy_file(g.dir / "qx-core-tun.json", dir / "qx-core-tun.json");
    setInputs(g.cases, g.games);
    auto run = dump(dir);
    EXPECT_EQ(run.status, 0) << g.name << ": " << run.err;
    EXPECT_EQ(run.out, "__JSON__" + g.expected + "\n") << g.name;

    Strings logged;
    for (auto line : splitLines(readFile(dir / "qx-server.log"))) {
      EXPECT_TRUE(RE2::Replace(&line, stamp, "")) << line;
      logged.push_back(line);
    }
    EXPECT_EQ(logged, g.expectedLog) << g.name;
  }
}

TEST_F(DumpProgramTest, FailureGoesToStandardError) {
  writeTemplate(R"({"outbounds":[]})");
  setInputs("[{", "[]");
  auto run = dump(root);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("dumpcfg: QX_DUMP_CASES: ")) << run.err;

  setInputs("[]", "[]");
  auto empty = dump(root);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "__JSON__[]\n");
}

}  // namespace
}  // namespace qx::server
