#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/json.h"
#include "server/shell/process_settings.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::testing;

namespace {

// A run directory with a template and a free address for the API.
struct RunDir {
  // The order of these fields matters: addr is built from port, and members are initialized in the
  // order of their declaration.
  std::string dir = tempDir();
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  explicit RunDir(bool withTemplate = true) {
    // An empty object is enough for the server to start; only a missing file is fatal.
    if (withTemplate) writeFile(dir + "/qx-core-tun.json", "{}");
  }
  // In the tests the Proc is declared after its RunDir and so destroyed before it, which keeps the
  // directory in place for as long as the process object exists.
  ~RunDir() { std::filesystem::remove_all(dir); }
};

std::vector<std::string> quietEnv(std::vector<std::string> extra = {}) {
  // Outside destinations stay on loopback even if a service would use them.
  extra.push_back("QX_DNS_UPSTREAMS=127.0.0.1:9");
  extra.push_back("QX_CHECK_URLS=http://127.0.0.1:9/generate_204");
  extra.push_back("QX_PROBE_URLS=http://127.0.0.1:9/success.txt");
  return extra;
}

std::string curlBody(int port, const std::string& method, const std::string& path) {
  return runProgram("curl", {"-s", "--max-time", "10", "-X", method, "http://127.0.0.1:" + std::to_string(port) + path}).output;
}

}  // namespace

TEST(Entry, MissingTemplateIsFatalBeforeAnyListener) {
  RunDir rd(false);
  auto r = runProgram(binPath("QuarixServer"), {"-root", rd.dir, "-addr", rd.addr}, quietEnv());
  EXPECT_EQ(r.status, 1);
  std::string path = rd.dir + "/qx-core-tun.json";
  EXPECT_NE(r.output.find("致命错误: 模板缺失: " + path + " (stat " + path + ": no such file or directory)"),
            std::string::npos)
      << r.output;
  // The output and the port are both checked: neither a listening line nor an open socket may
  // appear before the template is found.
  EXPECT_EQ(r.output.find("监听"), std::string::npos);
  EXPECT_FALSE(waitListening(rd.port, std::chrono::milliseconds(200)));
  // The log was opened and closed again before the fatal line.
  EXPECT_EQ(readFile(rd.dir + "/qx-server.log").find("致命错误"), std::string::npos);
}

TEST(Entry, CommandLineStatuses) {
  // Asking for help ends with 0, wrong usage with 2. For the bad boolean value the test looks for
  // "-dumpcfg", another flag's name, which shows that the flag list is printed as well.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"-h"}, 0, "-addr string"},
      {{"--help"}, 0, "本地 API 监听地址 (default \"127.0.0.1:8090\")"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-addr"}, 2, "flag needs an argument: -addr"},
      {{"-dumpkey=maybe"}, 2, "-dumpcfg"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(binPath("QuarixServer"), c.args, quietEnv());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST(Entry, EmptyRootKeepsTheExecutableDirectory) {
  auto r = runProgram(binPath("QuarixServer"), {"-root", "", "-addr", "127.0.0.1:1"}, quietEnv());
  // The server reports its directory with symbolic links resolved, so the expected path has to go
  // through canonical too.
  std::string binDir = std::filesystem::path(binPath("QuarixServer")).parent_path().string();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("root=" + std::filesystem::canonical(binDir).string()), std::string::npos) << r.output;
  // With this root the log is written next to the binary, outside any temporary directory, and has
  // to be removed by hand.
  std::filesystem::remove(binDir + "/qx-server.log");
}

TEST(Entry, ServesThenQuitsOnceWithStatusZero) {
  RunDir rd;
  Proc p(binPath("QuarixServer"), {"-root", rd.dir, "-addr", rd.addr}, quietEnv());
  // The log line alone does not prove that connections are accepted, so the port is polled too
  // before the first request.
  ASSERT_TRUE(p.waitFor("监听 " + rd.addr)) << p.output();
  ASSERT_TRUE(waitListening(rd.port));
  // The banner reaches standard error but never the tail.
  EXPECT_NE(p.output().find("Quarix 后端 v2.7.1  root=" + rd.dir), std::string::npos);
  auto log = parseJSON(curlBody(rd.port, "GET", "/api/log")).value;
  for (const auto& line : log["lines"]) EXPECT_EQ(line.get<std::string>().find("Quarix 后端"), std::string::npos);

  const std::string quitting = "{\"message\":\"服务器退出中\",\"success\":true}\n";
  EXPECT_EQ(curlBody(rd.port, "POST", "/api/quit"), quitting);
  // The second request arrives while the first quit is under way. It must get the same reply, yet
  // not start another shutdown, which the log file confirms below.
  EXPECT_EQ(curlBody(rd.port, "POST", "/api/quit"), quitting);
  EXPECT_EQ(p.waitExit(), 0);
  std::string file = readFile(rd.dir + "/qx-server.log");
  size_t first = file.find("[EXIT] 收到 /api/quit, 进程退出");
  ASSERT_NE(first, std::string::npos);
  // Searching from one position past the first match finds a second entry if there is one.
  EXPECT_EQ(file.find("[EXIT]", first + 1), std::string::npos) << "one quit sequence";
}

TEST(Entry, SecondInstanceOnTheSameAddressFails) {
  RunDir rd;
  Proc first(binPath("QuarixServer"), {"-root", rd.dir, "-addr", rd.addr}, quietEnv());
  ASSERT_TRUE(first.waitFor("监听 " + rd.addr)) << first.output();
  ASSERT_TRUE(waitListening(rd.port));
  // The second instance has its own root and template, so the address is the only thing the two
  // compete for.
  RunDir other;
  auto r = runProgram(binPath("QuarixServer"), {"-root", other.dir, "-addr", rd.addr}, quietEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("致命错误: listen tcp " + rd.addr + ": bind: address already in use"), std::string::npos)
      << r.output;
  // Its background services had started: the mode line was logged first.
  EXPECT_NE(r.output.find("[WG] 无 Token"), std::string::npos);
  first.kill();
}

TEST(Entry, ModeLineFollowsTheEnvironment) {
  // Variables are given as empty instead of left out, so that values from the tester's own
  // environment cannot leak in. A local configuration takes precedence over a token, and one of
  // blanks only counts as not set.
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"RK_TOKEN=", "VUDODUROZ_LOCAL_CFG="}, "[WG] 无 Token, 需客户端登录连接后拉取配置 (私钥只走内存)"},
      {{"RK_TOKEN=tok", "VUDODUROZ_LOCAL_CFG="}, "[WG] Token 已配置, 启动时将从 Worker API 拉取配置"},
      {{"RK_TOKEN=tok", "VUDODUROZ_LOCAL_CFG=/x.json"}, "[WG] 当前选中游戏进程名测试配置已启用, 不访问 Worker"},
      {{"RK_TOKEN=", "VUDODUROZ_LOCAL_CFG=   "}, "[WG] 无 Token, 需客户端登录连接后拉取配置 (私钥只走内存)"},
  };
  for (const auto& c : cases) {
    RunDir rd;
    auto env = quietEnv(c.env);
    Proc p(binPath("QuarixServer"), {"-root", rd.dir, "-addr", rd.addr}, env);
    ASSERT_TRUE(p.waitFor("监听 " + rd.addr)) << p.output();
    EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
    p.kill();
  }
}

TEST(Entry, EnvironmentSettingsTable) {
  // Only "1" and the listed spellings of "true" switch the mode on. The value is not trimmed, so "
  // 1" is off.
  struct Case {
    const char* simulate;
    bool want;
  } cases[] = {{"1", true},   {"true", true}, {"TRUE", true}, {"True", true}, {"yes", false},
               {"on", false}, {"2", false},   {" 1", false},  {"", false},    {"0", false}};
  for (const auto& c : cases) {
    setenv("VUDODUROZ_SIMULATE", c.simulate, 1);
    EXPECT_EQ(readEnvironmentSettings().simulateMode, c.want) << "'" << c.simulate << "'";
  }
  // setenv changes the test process itself, and its later children would inherit whatever is left
  // set.
  unsetenv("VUDODUROZ_SIMULATE");
  setenv("VUDODUROZ_LOCAL_CFG", "  /cfg.json \t", 1);
  setenv("RK_TOKEN", " tok ", 1);
  auto s = readEnvironmentSettings();
  EXPECT_EQ(s.localCfgPath, "/cfg.json");
  EXPECT_EQ(s.tokenFromEnv, " tok ") << "the token is taken as it is";
  // A path of nothing but blanks trims down to empty, the same as no path.
  setenv("VUDODUROZ_LOCAL_CFG", " \t ", 1);
  EXPECT_EQ(readEnvironmentSettings().localCfgPath, "");
  unsetenv("VUDODUROZ_LOCAL_CFG");
  unsetenv("RK_TOKEN");
}
