// Helpers for tests that run real programs on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qx::testing {

// A port that was free a moment ago on 127.0.0.1.
int freePort();
// A new empty directory under the system's temporary directory.
std::string tempDir();
void writeFile(const std::string& path, const std::string& content, bool executable = false);
std::string readFile(const std::string& path);
// Path of a program built into the build's bin directory.
std::string binPath(const std::string& name);
// Copies a Windows program into dir with the DLLs shipped beside it (the
// QUIC libraries), except those named in leaveOut, as an install would.
void copyWindowsProgram(const std::string& exe, const std::string& dir, const std::vector<std::string>& leaveOut = {});

// A child process whose combined output is collected in the background.
class Proc {
 public:
  Proc(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Proc();
  bool started() const { return child_ != nullptr; }
  std::string startError() const { return startErr_; }
  int pid() const { return child_ ? child_->pid() : 0; }
  std::string output();
  // Waits until the output contains text; false after the limit.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit; -1 when it did not end within the limit.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void kill();

 private:
  std::shared_ptr<platform::Child> child_;
  std::string startErr_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
  bool eof_ = false;
  int status_ = -1;
};

// Runs a program to its end and returns (exit status, combined output).
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls until a TCP connect to 127.0.0.1:port succeeds.
bool waitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Until QuarixServer, started with -addr 127.0.0.1:port, takes requests: its
// start line names the address just before the listener opens, so both are
// waited for (each within limit).
bool waitControlApi(Proc& server, int port, std::chrono::milliseconds limit);

}  // namespace qx::testing
