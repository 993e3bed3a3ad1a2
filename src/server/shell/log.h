// The backend log: every line goes to standard error, to "qx-server.log" in
// the run directory, and to an in-memory tail of the last 800 lines.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/format.h"

namespace qx::server {

inline constexpr long long logMaxBytes = 8388608;  // rotation threshold
inline constexpr int logKeep = 1;                  // generations shifted on rotation (.1 -> .2)
inline constexpr size_t logTailMax = 800;
inline constexpr size_t logTailLines = 80;

// The bounded tail, oldest first.
class RingBuffer {
 public:
  explicit RingBuffer(size_t max) : max_(max) {}
  void add(std::string line);
  std::vector<std::string> snapshot() const;
  size_t size() const { return count_; }

 private:
  size_t max_;
  std::vector<std::string> lines_;
  size_t head_ = 0, count_ = 0;
};

// The backend's log: the file in its directory, the tail and the prefix of
// the lines it writes. One of them is the process's sink (below); tests make
// their own in a directory of theirs.
class Log {
 public:
  // dir: where "qx-server.log" lives. Nothing is opened yet.
  explicit Log(std::string dir);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens the file (rotating an oversized one first) and starts the tail.
  // A second call while open does nothing.
  void logInit();
  // Closes the file; the tail stays, later lines reach standard error and the tail.
  void closeLog();
  // Lines of the tail, oldest first; empty before logInit.
  std::vector<std::string> logLines() const;
  // One message to standard error, the file and the tail. Never fails.
  void logText(const std::string& message);
  // A line on standard error only, with the prefix: the banner and fatal lines.
  void logStderrOnly(const std::string& message);
  // The prefix ("[QX] ") of standard-error and file lines.
  void setLogPrefix(const std::string& prefix);

 private:
  void writeLine(const std::tm& tm, const std::string& message, bool toFile);

  const std::string dir_;
  mutable std::mutex mu_;  // guards file and tail
  std::FILE* file_ = nullptr;
  std::unique_ptr<RingBuffer> tail_;
  std::mutex writerMu_;  // one line at a time on standard error and the file
  std::string prefix_;
};

// Renames path -> path.1 (and .1 -> .2) when larger than logMaxBytes.
void rotateIfOversize(const std::string& path);

// The process's sink: the one log that logMsg and the functions below write
// to, installed for the lifetime of a LogSink. Without one, lines reach
// standard error only, unprefixed.
class LogSink {
 public:
  explicit LogSink(Log& log);
  ~LogSink();  // the sink installed before comes back
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  Log* previous_;
};

// The sink's operations (see Log).
void logText(const std::string& message);
void logStderrOnly(const std::string& message);
std::vector<std::string> logLines();
void closeLog();

template <class... A>
void logMsg(std::string_view format, const A&... args) {
  logText(fmt(format, args...));
}

}  // namespace qx::server
