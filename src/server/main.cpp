// QuarixServer: the backend of the accelerator.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/shell/entry.h"
#include "server/wiring.h"

int main(int argc, char** argv) {
  qx::platform::prepareStdio();
  std::vector<std::string> args(argv, argv + argc);
  qx::server::Backend backend;
  qx::server::installServices(backend);
  int status = qx::server::runMain(args, qx::server::entryModes());
  // The monitors and the forwarder may still be running (a fatal start-up
  // error comes after they start): end as the quit request does, without
  // destroying the statics their threads use.
  std::fflush(nullptr);
  std::_Exit(status);
}
