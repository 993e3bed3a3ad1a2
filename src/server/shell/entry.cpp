#include "server/shell/entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/build_info.h"
#include "common/format.h"
#include "common/json.h"
#include "common/options.h"
#include "platform/platform.h"
#include "server/shell/api.h"
#include "server/shell/log.h"
#include "server/shell/process_settings.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

Error run(const std::string& addr, Log& log, const ProcessSettings& ps, const Services& s, TunnelState& tunnel,
          const AdminCheck& isAdmin) {
  log.logInit();

  std::string tpl = platform::joinPath(ps.rootDir, "qx-core-tun.json");
  struct stat st {};
  if (stat(tpl.c_str(), &st) != 0) {
    int code = errno;
    log.closeLog();
    return errorf("模板缺失: %s (%w)", tpl, Error::withCode(fmt("stat %s: %s", tpl, platform::errnoText(code)), code));
  }

  if (!ps.tokenFromEnv.empty()) {
    std::lock_guard<std::mutex> l(tunnel.mu);
    tunnel.token = ps.tokenFromEnv;
  }

  ControlAPI api(s, tunnel, isAdmin);
  s.initChannelPref();
  Json pref = s.chanPrefStatus();
  if (jsonBool(pref, "set"))
    logMsg("[CHAN] 默认协议 = %s —— 已短路降级链, 该通道不通将直接退直连", jsonStr(pref, "channel"));
  if (Error e = s.startDNSForwarder()) logMsg("[DNS] 本地转发器启动失败 -> 保持 1.1.1.1 单台(失败仍要等 10s): %v", e);
  s.startHealthMonitor();
  s.startWatchdog();

  if (!ps.localCfgPath.empty()) logMsg("[WG] 当前选中游戏进程名测试配置已启用, 不访问 Worker");
  else if (!ps.tokenFromEnv.empty()) logMsg("[WG] Token 已配置, 启动时将从 Worker API 拉取配置");
  else logMsg("[WG] 无 Token, 需客户端登录连接后拉取配置 (私钥只走内存)");
  logMsg("监听 %s", addr);

  Error err = api.serve(addr);
  log.closeLog();
  return err;
}

int runMain(const std::vector<std::string>& argv, const EntryModes& modes, ProcessSettings& settings,
            const Services& services, TunnelState& tunnel, const AdminCheck& isAdmin) {
  auto self = platform::executablePath();
  std::string exe = self.ok() ? self.value : (argv.empty() ? std::string() : argv[0]);
  ProcessSettings ps = readEnvironmentSettings();
  ps.rootDir = platform::dirName(exe);

  std::string addr, root;
  bool dumpkey = false, dumpcfg = false;
  OptionSet opts(argv.empty() ? "QuarixServer" : argv[0]);
  opts.text("addr", &addr, "127.0.0.1:8090", "本地 API 监听地址");
  opts.flag("dumpkey", &dumpkey, false, "测试用: 输出一组密钥对后退出");
  opts.flag("dumpcfg", &dumpcfg, false, "测试用: 导出配置组装结果 (跨语言对拍)");
  opts.text("root", &root, "", "覆盖运行目录 (默认取 EXE 所在目录)");
  auto parsed = opts.parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  if (parsed.outcome == OptionSet::Outcome::Help) {
    std::fputs(opts.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == OptionSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), opts.usage().c_str());
    return 2;
  }
  if (!root.empty()) ps.rootDir = root;
  settings = ps;
  Log log(ps.rootDir);
  LogSink logSink(log);

  if (dumpcfg) {
    log.logInit();
    auto out = modes.dumpConfig ? modes.dumpConfig() : Result<std::string>(Error::make("dump mode is not built in"));
    if (!out.ok()) {
      std::fprintf(stderr, "dumpcfg: %s\n", out.err.message().c_str());
      return 1;
    }
    std::string line = "__JSON__" + out.value + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (dumpkey) {
    auto key = modes.dumpKey ? modes.dumpKey()
                             : Result<std::pair<std::string, std::string>>(Error::make("key dump is not built in"));
    if (!key.ok()) {
      log.logStderrOnly(fmt("密钥生成失败: %v", key.err));
      return 1;
    }
    // Keys in this order: "priv" then "pub".
    std::string line = "{\"priv\":";
    appendJSONString(line, key.value.first);
    line += ",\"pub\":";
    appendJSONString(line, key.value.second);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  log.setLogPrefix("[QX] ");
  log.logStderrOnly(fmt("Quarix 后端 v%s  root=%s", Version, ps.rootDir));
  if (Error e = run(addr, log, settings, services, tunnel, isAdmin)) {
    log.logStderrOnly(fmt("致命错误: %v", e));
    return 1;
  }
  return 0;
}

}  // namespace qx::server
