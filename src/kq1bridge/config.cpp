#include "kq1bridge/config.h"

#include "common/options.h"

namespace qx::kq1bridge {

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::function<std::string(const char*)>& env) {
  CommandLine r;
  std::string psk;
  OptionSet opts("kq1bridge");
  opts.text("listen", &r.cfg.listen, "127.0.0.1:1080", "本地 SOCKS5 监听");
  opts.text("server", &r.cfg.server, "", "kq1 中继服务端 host:port (必填)");
  opts.text("psk", &psk, "", "预共享密钥 (与中继端一致)");
  r.usage = opts.usage();
  r.debug = !env("KQ1_BRIDGE_DEBUG").empty();

  auto parsed = opts.parse(args);
  if (parsed.outcome == OptionSet::Outcome::Help) {
    r.outcome = CommandLine::Outcome::Help;
    return r;
  }
  if (parsed.outcome == OptionSet::Outcome::Error) {
    r.outcome = CommandLine::Outcome::BadFlags;
    r.error = parsed.error;
    return r;
  }
  if (r.cfg.server.empty()) {
    r.outcome = CommandLine::Outcome::MissingServer;
    return r;
  }
  if (psk.empty()) psk = env("KQ1_PSK");
  if (psk.empty()) {
    r.outcome = CommandLine::Outcome::MissingKey;
    return r;
  }
  r.cfg.psk.assign(psk.begin(), psk.end());
  return r;
}

}  // namespace qx::kq1bridge
