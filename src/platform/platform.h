// The operating system behind a few narrow functions. posix/ and win32/
// implement them; nothing above this folder uses an #ifdef.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qx::platform {

// Full path of the running executable.
Result<std::string> executablePath();

// Runs elevated: the process token's elevation on Windows, effective uid 0 on POSIX.
bool isElevated();

// This process's id.
int processId();

// A started child process whose standard output and standard error share one
// pipe. On Windows it never shows a console window.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Reads some combined output; 0 at the end of output, negative on error.
  virtual long readOutput(char* buf, size_t len) = 0;
  // Waits for the end; returns the exit status (a signal counts as 128+signo).
  virtual int wait() = 0;
  // Ends the process and everything it started, at once. Safe to call twice.
  virtual void kill() = 0;
};

struct SpawnOptions {
  // Extra environment entries "NAME=value" added to (or replacing in) this process's environment.
  std::vector<std::string> extraEnv;
};

// Starts program (looked up on the search path) with args. A start failure
// (missing program, no permission) is returned as the error.
Result<std::shared_ptr<Child>> spawn(const std::string& program, const std::vector<std::string>& args,
                                     const SpawnOptions& opts = {});

// The text of a system error number, worded as the other implementations
// print it ("connection refused", lower case).
std::string errnoText(int code);

// Local calendar time of t.
std::tm localTime(std::time_t t);

// Directory part of a path ("a/b/c" -> "a/b"; a bare name -> ".").
std::string dirName(const std::string& path);
// Joins a directory and a name with the platform separator.
std::string joinPath(const std::string& dir, const std::string& name);

// Network adapters and their IPv4 addresses.
struct Adapter {
  std::string name;
  bool up = false;
  std::vector<std::string> ipv4;
};
std::vector<Adapter> listAdapters();

}  // namespace qx::platform
