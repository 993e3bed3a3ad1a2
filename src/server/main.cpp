// QuarixServer: the backend of the accelerator.
#include <string>
#include <vector>

#include "server/shell/entry.h"
#include "server/wiring.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qx::server::installServices();
  return qx::server::runMain(args, qx::server::entryModes());
}
