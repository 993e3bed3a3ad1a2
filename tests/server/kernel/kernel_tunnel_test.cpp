// Installing and removing the kernel tunnel with stand-in tools on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kernel_fixture.h"
#include "server/config/channels.h"
#include "server/controlplane/tunnel_params.h"
#include "server/kernel/resolve_host.h"
#include "server/kernel/wg_conf.h"
#include "server/kernel/wg_tools.h"
#include "server/session/session.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::kerneltest;
using qx::testing::readFile;
using qx::testing::writeFile;

namespace {

// The render tests look for this text in the config file, and the install test looks for its
// absence in the log.
const std::string privKey = "cHJpdmF0ZS1rZXktb2YtdGhlLWRldmljZS0xMjM0NTY=";

// A complete config that installs without trouble, so each test changes just the field it is
// about. The endpoint is a loopback literal and needs no name server, and the keepalive of 0 makes
// the default of 25 show up in the file.
wgConfig params() {
  wgConfig wg;
  wg.WGIP = "10.7.0.2";
  wg.PeerPublicKey = "c2VydmVyLXB1YmxpYy1rZXk=";
  wg.Endpoint = {"127.0.0.1", 51820};
  wg.Keepalive = 0;
  wg.Enabled = true;
  return wg;
}

std::string expectedConf(const std::string& endpoint, int keepalive) {
  return "[Interface]\nPrivateKey = " + privKey +
         "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = c2VydmVyLXB1YmxpYy1rZXk=\n"
         "Endpoint = " +
         endpoint + "\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = " + std::to_string(keepalive) + "\n";
}

// Returns only the permission bits, or -1 when the path cannot be read. No masked mode can be
// negative, so a missing file fails every mode comparison.
int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The error_code overload makes a filesystem error count as absent instead of throwing out of the
// test.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool stateEmpty(const wgState& s) {
  return !s.up && s.tunnelIf.empty() && s.confPath.empty() && !s.hostRoute && s.vpsIP.empty();
}

// Expected both when sc.exe reports a failure and when sc.exe itself is missing, so the two cases
// share one text for the user.
const std::string serviceMissing =
    "内核态隧道服务 WireGuardTunnel 未注册。请用管理员权限执行一次安装包, 或在管理员命令行里手动注册:\r\n"
    "  sc create WireGuardTunnel binPath= \"<安装目录>\\wireguard.exe\" /tunnelservice DisplayName= \"WireGuard Tunnel "
    "Service\" Start= demand obj= \"NT AUTHORITY\\LocalService\"";

}  // namespace

TEST(KernelTunnelConf, RenderedFileByteForByte) {
  struct Case {
    const char* name;
    std::string host;
    int keepalive;
    std::string endpointLine;
    int keepaliveLine;
  };
  const Case cases[] = {
      {"keepalive 0 becomes 25", "127.0.0.1", 0, "127.0.0.1:51820", 25},
      {"a negative keepalive becomes 25", "127.0.0.1", -3, "127.0.0.1:51820", 25},
      {"a set keepalive is kept", "127.0.0.1", 10, "127.0.0.1:51820", 10},
      {"an IPv6 endpoint goes in brackets", "2001:db8::1", 0, "[2001:db8::1]:51820", 25},
      {"a name is written as given, not resolved", "hk.example", 25, "hk.example:51820", 25},
  };
  for (const auto& c : cases) {
    wgConfig wg = params();
    wg.Endpoint.Host = c.host;
    wg.Keepalive = c.keepalive;
    wg.MTU = 1420;  // never written
    EXPECT_EQ(renderWgConf(privKey, wg, "c2VydmVyLXB1YmxpYy1rZXk="), expectedConf(c.endpointLine, c.keepaliveLine))
        << c.name;
  }
}

// An empty peer key is an error with its own message, and no built-in key steps in. The install
// relies on this to stop before it writes a file.
TEST(KernelTunnelConf, ServerKeyMustBeDelivered) {
  wgConfig wg = params();
  EXPECT_EQ(peerServerPubkey(wg).value, "c2VydmVyLXB1YmxpYy1rZXk=");
  wg.PeerPublicKey.clear();
  EXPECT_EQ(peerServerPubkey(wg).err.message(), "Worker 未下发服务端公钥");
}

TEST(KernelTunnelConf, ModeFollowsTheEnvironmentOnEveryCall) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"kernel", true},   {" Kernel ", true}, {"\tKERNEL\n", true},
                        {"", false},      {"kernels", false}, {"user", false},    {"ker nel", false}};
  for (const auto& c : cases) {
    if (c.value) setenv("QX_TUNNEL", c.value, 1);
    else unsetenv("QX_TUNNEL");
    EXPECT_EQ(useKernelTunnel(), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QX_TUNNEL");
}

// Literals come back in their shortest form, so 2001:0db8:0000::0001 becomes 2001:db8::1, and an
// IPv4-mapped address is unwrapped to plain IPv4. An empty host is an error, which the
// failing-step table below uses to break an install.
TEST(KernelTunnelConf, ResolvesLiteralsCanonicallyAndNamesToIPv4First) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"},
                        {"2001:0db8:0000::0001", "2001:db8::1"},
                        {"::ffff:10.7.0.9", "10.7.0.9"},
                        {"localhost", "127.0.0.1"}};  // from the hosts file
  for (const auto& c : cases) {
    auto r = resolveHost(c.host);
    EXPECT_TRUE(r.ok()) << c.host << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.host;
  }
  EXPECT_FALSE(resolveHost("").ok());
}

TEST(KernelTunnelConf, OutboundIsAddedOnceAndNeedsAnAdapter) {
  LogCapture log;
  const Json wgOut = {{"type", "direct"}, {"tag", "wg-out"}, {"bind_interface", "quarx0"}};
  struct Case {
    const char* name;
    Json doc;
    std::string iface;
    Json want;
  };
  const Case cases[] = {
      {"appended at the end",
       {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}},
       "quarx0",
       {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}, wgOut}}}},
      {"absent list", Json::object(), "quarx0", {{"outbounds", {wgOut}}}},
      {"a list that is no list", {{"outbounds", "x"}}, "quarx0", {{"outbounds", {wgOut}}}},
      {"already present",
       {{"outbounds", {{{"tag", "wg-out"}, {"type", "direct"}}}}},
       "quarx0",
       {{"outbounds", {{{"tag", "wg-out"}, {"type", "direct"}}}}}},
      {"no adapter name", {{"outbounds", Json::array()}}, "", {{"outbounds", Json::array()}}},
  };
  for (const auto& c : cases) {
    Json doc = c.doc;
    applyKernelOutbound(doc, c.iface);
    EXPECT_EQ(doc, c.want) << c.name;
  }
  EXPECT_EQ(log.countContaining("[WG] 内核态网卡名为空, 无法加 wg-out outbound"), 1u) << log.all();
}

// Both helpers return an error object that is true on failure, so ASSERT_FALSE here means that the
// call worked.
TEST(KernelTunnelConf, PrivateFilesAreOwnerOnlyFromTheStart) {
  std::string dir = qx::testing::tempDir();
  std::string sub = dir + "/a/b/wg";
  ASSERT_FALSE(platform::createPrivateDir(sub)) << "parents are made too";
  EXPECT_EQ(modeOf(sub), 0700);
  // The directory is opened to everybody first. Without this the second call would pass even if it
  // left existing directories alone.
  std::filesystem::permissions(sub, std::filesystem::perms::all);
  ASSERT_FALSE(platform::createPrivateDir(sub));
  EXPECT_EQ(modeOf(sub), 0700) << "an existing directory is narrowed";

  std::string path = sub + "/quarx0.conf";
  writeFile(path, "old secret that was readable");
  std::filesystem::permissions(path, std::filesystem::perms::all);
  // The old file was readable by all. Both the content and the mode are checked, because rewriting
  // the text in place would keep the wide permissions.
  ASSERT_FALSE(platform::writePrivateFile(path, "new"));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600);

  // A link planted at the path is replaced, never written through.
  std::string target = dir + "/elsewhere";
  writeFile(target, "untouched");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  // Writing through the link would put the key into a file whose owner and mode were chosen
  // elsewhere. The checks show that the target kept its text and that a regular file now stands at
  // the path.
  ASSERT_FALSE(platform::writePrivateFile(path, "key"));
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(path), "key");

  // A file where the directory should be is an error.
  writeFile(dir + "/plain", "x");
  EXPECT_TRUE(platform::createPrivateDir(dir + "/plain"));
  std::filesystem::remove_all(dir);
}

// The search looks in the program's own directory first and then on PATH, and returns an empty
// string when neither has the tool. The path passed in names the program, not its directory, and
// the program itself need not exist.
TEST_F(KernelTest, WireguardIsFoundBesideTheProgramThenOnThePath) {
  std::string progDir = tools.dir + "/prog";
  std::filesystem::create_directories(progDir + "/wireguard.exe/");  // a directory is no program
  EXPECT_EQ(findWgExeFrom(progDir + "/QuarixServer"), tools.dir + "/bin/wireguard.exe");
  std::filesystem::remove(progDir + "/wireguard.exe");
  writeFile(progDir + "/wireguard.exe", "", true);
  EXPECT_EQ(findWgExeFrom(progDir + "/QuarixServer"), progDir + "/wireguard.exe");
  tools.remove("wireguard.exe");
  EXPECT_EQ(findWgExeFrom(tools.dir + "/nowhere/QuarixServer"), "");
  EXPECT_EQ(findWgExe(), "");
}

TEST_F(KernelTest, VerbsFallBackAndReportTheFirstFailure) {
  std::string exe = tools.dir + "/bin/wireguard.exe";
  tools.answer("wireguard.exe /installtunnels", "first said no", 3);
  tools.answer("wireguard.exe /installtunnelservice", "second worked");
  ToolOutput ok = runWgVerb(runHidden, kernelCmdTimeout, exe, "x.conf", wgVerbInstall());
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "second worked");

  tools.answer("wireguard.exe /installtunnelservice", "second said no too", 4);
  ToolOutput bad = runWgVerb(runHidden, kernelCmdTimeout, exe, "x.conf", wgVerbInstall());
  EXPECT_EQ(bad.err.message(), "exit status 3");
  EXPECT_EQ(bad.output, "first said no");
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"wireguard.exe /installtunnels x.conf",
                                                     "wireguard.exe /installtunnelservice x.conf",
                                                     "wireguard.exe /installtunnels x.conf",
                                                     "wireguard.exe /installtunnelservice x.conf"}));

  // A hanging tool is killed at the limit with the output so far.
  tools.hook("wireguard.exe /uninstalltunnels", "echo started; exec sleep 30\n");
  ToolOutput hung = runWg(runHidden, std::chrono::milliseconds(300), exe, {"/uninstalltunnels", "quarx0"});
  EXPECT_EQ(hung.err.message(), "超时 300ms: " + exe);
  EXPECT_EQ(hung.output, "started\n");
}

TEST_F(KernelTest, InstallWritesTheFileInstallsTheServiceAndPinsTheHostRoute) {
  tools.healthyMachine();
  tools.answer("wireguard.exe /uninstalltunnels", "no such tunnel", 1);
  // The service reads the file while installing: keep what it saw.
  tools.hook("wireguard.exe /installtunnels", "cp \"$2\" \"" + tools.dir + "/seen.conf\"; stat -c %a \"$2\" > \"" +
                                                  tools.dir + "/seen.mode\"; stat -c %a \"$(dirname \"$2\")\" > \"" +
                                                  tools.dir + "/seen.dirmode\"\n");

  auto [ok, why] = kernel.installKernelTunnel(params(), privKey);
  ASSERT_TRUE(ok) << why << log.all();
  EXPECT_EQ(why, "");

  const std::string exe = tools.dir + "/bin/wireguard.exe";
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "sc.exe query WireGuardTunnel",
                               "icacls " + confDir() + " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F",
                               "icacls " + confPath() + " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F",
                               "wireguard.exe /uninstalltunnels quarx0",
                               "wireguard.exe /uninstalltunnelservice quarx0",
                               "wireguard.exe /installtunnels " + confPath(),
                               "route.exe print -4",
                               "route.exe add 127.0.0.1 mask 255.255.255.255 10.0.0.1 metric 5",
                           }));
  EXPECT_EQ(readFile(tools.dir + "/seen.conf"), expectedConf("127.0.0.1:51820", 25));
  EXPECT_EQ(readFile(tools.dir + "/seen.mode"), "600\n");
  EXPECT_EQ(readFile(tools.dir + "/seen.dirmode"), "700\n");
  EXPECT_TRUE(exists(confPath()));

  wgState s = kernel.kernelTunnelSnapshot();
  EXPECT_TRUE(s.up);
  EXPECT_EQ(s.tunnelIf, "quarx0");
  EXPECT_EQ(s.confPath, confPath());
  EXPECT_TRUE(s.hostRoute);
  EXPECT_EQ(s.vpsIP, "127.0.0.1");
  EXPECT_EQ(kernel.kernelTunnelIface(), "quarx0");
  EXPECT_TRUE(log.has("[ROUTE] 已加主机路由 127.0.0.1/32 -> 10.0.0.1 (metric 5)")) << log.all();
  EXPECT_TRUE(log.has("[WG] 内核态隧道已安装: quarx0 -> 127.0.0.1:51820 (ip 127.0.0.1, 主机路由=true)")) << log.all();
  EXPECT_EQ(log.all().find(privKey), std::string::npos) << "the private key never reaches the log";

  // Up already: nothing runs again.
  tools.clearCalls();
  EXPECT_TRUE(kernel.installKernelTunnel(params(), privKey).first);
  EXPECT_TRUE(tools.calls().empty());

  EXPECT_TRUE(kernel.uninstallKernelTunnel());
  // The first uninstall verb still fails here; the second one removes it.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"wireguard.exe /uninstalltunnels quarx0",
                                                     "wireguard.exe /uninstalltunnelservice quarx0",
                                                     "route.exe delete 127.0.0.1 mask 255.255.255.255"}));
  EXPECT_FALSE(exists(confPath()));
  EXPECT_TRUE(stateEmpty(kernel.kernelTunnelSnapshot()));
  EXPECT_EQ(kernel.kernelTunnelIface(), "");
  EXPECT_TRUE(log.has("[WG] 已删除含私钥的配置: " + confPath()));
  EXPECT_TRUE(log.has("[ROUTE] 已删主机路由 127.0.0.1/32"));
  EXPECT_TRUE(log.has("[WG] 内核态隧道已卸载"));

  // A new install after the uninstall installs again.
  tools.clearCalls();
  EXPECT_TRUE(kernel.installKernelTunnel(params(), privKey).first);
  EXPECT_EQ(tools.callsOf("wireguard.exe").size(), 3u);
  EXPECT_TRUE(kernel.uninstallKernelTunnel());
}

TEST_F(KernelTest, TwoTunnelObjectsKeepTheirOwnState) {
  tools.healthyMachine();
  KernelTunnel other{runHidden, settings, listAdapters};
  ASSERT_TRUE(kernel.installKernelTunnel(params(), privKey).first);
  EXPECT_EQ(kernel.kernelTunnelIface(), "quarx0");
  EXPECT_EQ(other.kernelTunnelIface(), "") << "the other object installed nothing";
  EXPECT_TRUE(stateEmpty(other.kernelTunnelSnapshot()));
  EXPECT_FALSE(stateEmpty(kernel.kernelTunnelSnapshot()));
  setenv("QX_TUNNEL", "kernel", 1);
  EXPECT_EQ(wgOutboundTag(kernelTunnelViewOf(kernel)), "wg-out");
  EXPECT_EQ(wgOutboundTag(kernelTunnelViewOf(other)), "wg-ep") << "the other adapter is not up";
  EXPECT_TRUE(kernel.uninstallKernelTunnel());
  EXPECT_TRUE(stateEmpty(kernel.kernelTunnelSnapshot()));
}

TEST_F(KernelTest, EveryFailingStepLeavesNoFileAndNoState) {
  struct Case {
    const char* name;
    std::function<void(FakeTools&, wgConfig&)> breakIt;
    std::string want;  // the whole reason, or its beginning when prefixOnly
    bool prefixOnly = false;
    std::string lastCall;  // the last tool run, when it matters
  };
  const Case cases[] = {
      {"no wireguard.exe", [](FakeTools& t, wgConfig&) { t.remove("wireguard.exe"); },
       "找不到 wireguard.exe (应在 EXE 同目录或 PATH 中)。内核态隧道需要 WireGuard for Windows 的二进制"},
      {"service not registered",
       [](FakeTools& t, wgConfig&) {
         t.answer("sc.exe query", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n", 36);
       },
       serviceMissing, false, "sc.exe query WireGuardTunnel"},
      {"no sc.exe at all", [](FakeTools& t, wgConfig&) { t.remove("sc.exe"); }, serviceMissing},
      {"server address does not resolve", [](FakeTools&, wgConfig& wg) { wg.Endpoint.Host = ""; },
       "解析 VPS 地址  失败: lookup : Name or service not known"},
      {"no server key", [](FakeTools&, wgConfig& wg) { wg.PeerPublicKey.clear(); }, "Worker 未下发服务端公钥"},
      {"directory cannot be made",
       [](FakeTools& t, wgConfig&) {
         writeFile(t.dir + "/blocker", "a file");
         setenv("QX_WG_CONF_DIR", (t.dir + "/blocker/wg").c_str(), 1);
       },
       "建配置目录失败: mkdir ", true},
      {"file cannot be written",
       [](FakeTools& t, wgConfig&) { std::filesystem::create_directories(t.dir + "/run/wg/quarx0.conf/inside"); },
       "写配置失败: open ", true},
      {"both install verbs fail",
       [](FakeTools& t, wgConfig&) {
         t.answer("wireguard.exe /installtunnels", "first verb output", 2);
         t.answer("wireguard.exe /installtunnelservice", "second verb output", 5);
       },
       "安装隧道失败: exit status 2 (first verb output)", false, "wireguard.exe /installtunnelservice @CONF@"},
  };
  // Only each case's own machine answers.
  for (const auto& t : FakeTools::allTools) tools.remove(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools machine;  // each case on a machine of its own
    machine.healthyMachine();
    settings.rootDir = machine.dir + "/run";
    const std::string conf = machine.dir + "/run/wg/quarx0.conf";
    wgConfig wg = params();
    c.breakIt(machine, wg);

    auto [ok, why] = kernel.installKernelTunnel(wg, privKey);
    EXPECT_FALSE(ok);
    if (c.prefixOnly) EXPECT_EQ(why.rfind(c.want, 0), 0u) << why;
    else EXPECT_EQ(why, c.want);
    EXPECT_FALSE(std::filesystem::is_regular_file(conf)) << "the file holding the key is gone";
    EXPECT_TRUE(stateEmpty(kernel.kernelTunnelSnapshot()));
    EXPECT_EQ(kernel.kernelTunnelIface(), "");
    if (!c.lastCall.empty()) {
      std::string last = c.lastCall;
      if (auto at = last.find("@CONF@"); at != std::string::npos) last.replace(at, 6, conf);
      ASSERT_FALSE(machine.calls().empty());
      EXPECT_EQ(machine.calls().back(), last);
    }
    EXPECT_TRUE(machine.callsOf("route.exe").empty()) << "no host route for a tunnel that is not up";
    unsetenv("QX_WG_CONF_DIR");
  }
}

TEST_F(KernelTest, FailingHostRouteStillCountsAsUpAndTheUninstallTriesTheDelete) {
  tools.healthyMachine();
  tools.answer("route.exe add", "The route addition failed: The parameter is incorrect.\r\n", 1);
  tools.answer("route.exe delete", "The route deletion failed: The parameter is incorrect.\r\n", 1);
  auto [ok, why] = kernel.installKernelTunnel(params(), privKey);
  ASSERT_TRUE(ok) << why;
  wgState s = kernel.kernelTunnelSnapshot();
  EXPECT_TRUE(s.up);
  EXPECT_FALSE(s.hostRoute);
  EXPECT_EQ(s.vpsIP, "127.0.0.1");
  EXPECT_TRUE(log.has("[WG] 加 VPS 主机路由失败 (127.0.0.1): exit status 1: The route addition failed: The parameter is incorrect."))
      << log.all();
  EXPECT_TRUE(log.has("[WG] 内核态隧道已安装: quarx0 -> 127.0.0.1:51820 (ip 127.0.0.1, 主机路由=false)")) << log.all();

  tools.clearCalls();
  EXPECT_TRUE(kernel.uninstallKernelTunnel());
  EXPECT_EQ(tools.callsOf("route.exe"), (std::vector<std::string>{"route.exe delete 127.0.0.1 mask 255.255.255.255"}));
  EXPECT_TRUE(log.has("[WG] 删 VPS 主机路由失败 (127.0.0.1): exit status 1: The route deletion failed: The parameter is incorrect."))
      << log.all();
  EXPECT_TRUE(log.has("[WG] 内核态隧道已卸载"));
}

TEST_F(KernelTest, UninstallGoesOnPastFailuresAndIsSilentWithNothingInstalled) {
  // Nothing installed and no wireguard.exe: nothing runs, nothing is logged.
  tools.remove("wireguard.exe");
  size_t before = log.messages().size();
  EXPECT_FALSE(kernel.uninstallKernelTunnel());
  EXPECT_EQ(log.messages().size(), before) << log.all();
  EXPECT_TRUE(tools.calls().empty());

  // With wireguard.exe that fails both verbs and nothing else to remove.
  tools.add("wireguard.exe");
  tools.answer("wireguard.exe", "tunnel does not exist", 1);
  EXPECT_FALSE(kernel.uninstallKernelTunnel());
  EXPECT_EQ(log.messages().size(), before + 1) << log.all();
  EXPECT_TRUE(log.has("[WG] 卸载隧道服务未成功(继续清理其余残留)"));

  // Installed, then the file vanished and the service refuses: the file
  // counts as removed, the state is emptied.
  tools.healthyMachine();
  tools.answer("wireguard.exe", "", 0);
  ASSERT_TRUE(kernel.installKernelTunnel(params(), privKey).first);
  std::filesystem::remove(confPath());
  tools.answer("wireguard.exe", "refused", 1);
  EXPECT_TRUE(kernel.uninstallKernelTunnel());
  EXPECT_TRUE(log.has("[WG] 已删除含私钥的配置: " + confPath()));
  EXPECT_TRUE(stateEmpty(kernel.kernelTunnelSnapshot()));
}

// The check only reports leftovers by name and returns false; true means that none were found.
TEST_F(KernelTest, TemporaryLeftoversAreNamed) {
  std::string tmp = tools.dir + "/tmp";
  std::filesystem::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because setenv may invalidate the pointer. Afterwards the pointer serves
  // only to tell whether the variable was set at all.
  std::string savedTmp = saved ? saved : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  writeFile(tmp + "/other.txt", "");
  // The name contains the prefix but does not begin with it, so it must not be reported.
  writeFile(tmp + "/xquarx", "");
  EXPECT_TRUE(ensureTempGone());
  writeFile(tmp + "/quarx0.conf.tmp", "");
  std::filesystem::create_directories(tmp + "/quarx-stage");
  EXPECT_FALSE(ensureTempGone());
  // Files and directories are both listed, in sorted order and not in order of creation: the
  // hyphen sorts before the digit 0, so quarx-stage comes first.
  EXPECT_TRUE(log.has("[WG] !! 临时目录残留: [quarx-stage quarx0.conf.tmp]")) << log.all();
  setenv("TMPDIR", (tmp + "/missing").c_str(), 1);
  EXPECT_TRUE(ensureTempGone()) << "an unreadable directory counts as clean";
  if (saved) setenv("TMPDIR", savedTmp.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST_F(KernelTest, TunnelFeedsTheSessionAndTheChannelTags) {
  SessionKernelTunnel ops = kernelTunnelOf(kernel);
  KernelTunnelView view = kernelTunnelViewOf(kernel);
  tools.healthyMachine();
  unsetenv("QX_TUNNEL");
  EXPECT_EQ(wgOutboundTag(view), "wg-ep");
  EXPECT_FALSE(ops.useKernelTunnel());
  EXPECT_FALSE(view.inUse());
  setenv("QX_TUNNEL", "kernel", 1);
  EXPECT_TRUE(view.inUse());
  EXPECT_TRUE(wgEndpointUsable(view.inUse()));
  EXPECT_EQ(wgOutboundTag(view), "wg-ep") << "no adapter until installed";
  ASSERT_TRUE(ops.install(params(), privKey).first);
  EXPECT_EQ(ops.iface(), "quarx0");
  EXPECT_EQ(wgOutboundTag(view), "wg-out");
  EXPECT_EQ(channelOutboundTag("wg", view), "wg-out");
  unsetenv("QX_TUNNEL");
  EXPECT_EQ(wgOutboundTag(view), "wg-ep") << "kernel mode off";
  EXPECT_TRUE(ops.uninstall());
  setenv("QX_TUNNEL", "kernel", 1);
  EXPECT_EQ(wgOutboundTag(view), "wg-ep");
}
