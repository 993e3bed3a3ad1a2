// The operating system behind a few narrow functions. posix/ and win32/
// implement them; nothing above this folder uses an #ifdef.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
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

// Makes standard input, output and error carry bytes exactly as written (no
// newline translation) and the console show UTF-8 text. Called first in main.
void prepareStdio();

// The operating system's trusted root certificates (DER), for TLS clients on
// systems that keep them outside OpenSSL's default files; empty elsewhere.
std::vector<std::string> systemRootCertificates();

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

// A file system path from its text. Paths are kept in UTF-8 everywhere in
// the program; on Windows the standard library would read a narrow string
// byte by byte, so every std::filesystem::path made from a string goes
// through here.
std::filesystem::path fsPath(const std::string& utf8);
// A path's text in UTF-8.
std::string pathText(const std::filesystem::path& p);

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
// The same, with the reason when the system cannot list them.
Result<std::vector<Adapter>> enumerateAdapters();

// The first regular, executable file of this name in the directories of the
// executable search path; empty when there is none.
std::string findInSearchPath(const std::string& name);

// Files that hold secrets. The directory is made with its parents and is
// accessible to its owner only (0700 on POSIX; SYSTEM and Administrators
// only, not inherited, on Windows). The file is created anew with the same
// restriction before the first byte is written (a leftover is replaced), so
// it never exists with wider access.
Error createPrivateDir(const std::string& path);
Error writePrivateFile(const std::string& path, const std::string& data);

// The system's ACL tool: icacls.exe in the system directory on Windows,
// "icacls" from the search path elsewhere (tests put a stand-in there).
std::string aclToolPath();

// The machine-wide directory of the kernel tunnel's configuration on
// Windows; empty elsewhere, where a setting names it.
std::string machineTunnelConfDir();

}  // namespace qx::platform
