// QuarixServer: the backend of the accelerator.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/shell/entry.h"
#include "server/wiring.h"

int main(int argc, char** argv) {
  qx::platform::prepareStdio();
  std::vector<std::string> args(argv, argv + argc);
  qx::server::installServices();
  return qx::server::runMain(args, qx::server::entryModes());
}
