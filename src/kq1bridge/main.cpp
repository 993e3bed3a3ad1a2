// kq1bridge: SOCKS5 on a local address, carried to a kq1 relay.
//
//   kq1bridge -server HOST:PORT [-listen 127.0.0.1:1080] [-psk KEY]
//
// The key may come from the environment (KQ1_PSK) instead of "-psk".
#include <iostream>

#include "common/settings.h"
#include "kq1bridge/config.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace qx::kq1bridge;
  qx::platform::prepareStdio();
  auto cl = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                             [](const char* name) { return qx::envOr(name); });
  Logger log(cl.debug);
  switch (cl.outcome) {
    case CommandLine::Outcome::Help: std::cerr << cl.usage; return 0;
    case CommandLine::Outcome::BadFlags: std::cerr << cl.error << "\n" << cl.usage; return 2;
    case CommandLine::Outcome::MissingServer:
      std::cerr << cl.usage;
      log.line(kMissingServer);
      return 1;
    case CommandLine::Outcome::MissingKey: log.line(kMissingKey); return 1;
    case CommandLine::Outcome::Run: break;
  }
  auto bridge = Bridge::start(std::move(cl.cfg), log);
  if (!bridge.ok()) {
    log.line(bridge.err.message());
    return 1;
  }
  bridge.value->wait();
  return 0;
}
