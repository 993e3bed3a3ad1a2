// QuarixServer: the backend of the accelerator.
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
  int status = qx::server::runMain(args, qx::server::entryModes(backend), backend.settings, backend.services,
                                   backend.tunnel, backend.isAdmin);
  // After a quit or a fatal start-up error the monitors, the switch loop and
  // the forwarder may still run: they end before the objects they use.
  qx::server::endServices(backend);
  return status;
}
