// A stand-in for the Windows tools the backend runs: each mode shows one
// thing about how it was started.
//
//   print OUT ERR STATUS   OUT on standard output, ERR on standard error, exit STATUS
//   args A...              each argument on its own line, between < and >
//   env NAME               the variable's value, or "<unset>"
//   window                 "none" when started without a console window
//   lines-binary           "a\nb\n" after switching to byte-exact streams
//   lines-text             "a\nb\n" through the C runtime's default text mode
//   hang                   starts a second copy that sleeps, prints "started", sleeps
//   sleep MS               sleeps
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

int hang() {
  // The grandchild inherits the output pipe: the runner only sees the end
  // of output once the whole tree is gone.
  std::string self = qx::platform::executablePath().value;
  auto child = qx::platform::spawn(self, {"sleep", "30000"});
  if (!child.ok()) {
    std::fprintf(stderr, "spawn: %s\n", child.err.message().c_str());
    return 9;
  }
  std::printf("started\n");
  std::fflush(stdout);
  Sleep(30000);
  std::printf("never\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lines-text") {
    std::fputs("a\nb\n", stdout);
    return 0;
  }
  qx::platform::prepareStdio();
  if (mode == "lines-binary") {
    std::fputs("a\nb\n", stdout);
    return 0;
  }
  if (mode == "print" && argc == 5) {
    std::fputs(argv[2], stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::fputs(argv[3], stderr);
    std::fputs("\n", stderr);
    return std::atoi(argv[4]);
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("<%s>\n", argv[i]);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s\n", v ? v : "<unset>");
    return 0;
  }
  if (mode == "window") {
    std::printf("%s\n", GetConsoleWindow() == nullptr ? "none" : "shown");
    return 0;
  }
  if (mode == "hang") return hang();
  if (mode == "sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  std::fprintf(stderr, "fake tool: unknown mode %s\n", mode.c_str());
  return 2;
}
