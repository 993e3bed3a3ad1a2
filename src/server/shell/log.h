// The backend log: every line goes to standard error, to "qx-server.log" in
// the run directory, and to an in-memory tail of the last 800 lines.
#pragma once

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

// Where the log lives; set once by the entry before logInit.
void setLogDir(const std::string& dir);
// Opens the log (rotating an oversized file first). A second call while open does nothing.
void logInit();
// Closes the file; the tail stays, later lines reach standard error and the tail.
void closeLog();
// Lines of the tail, oldest first; empty when no tail exists.
std::vector<std::string> logLines();
// Renames path -> path.1 (and .1 -> .2) when larger than logMaxBytes.
void rotateIfOversize(const std::string& path);

// Writes one formatted message to the three places. Never fails.
void logText(const std::string& message);

template <class... A>
void logMsg(std::string_view format, const A&... args) {
  logText(fmt(format, args...));
}

// A line on standard error only, with the standard stamp ("[QX] " prefix
// when set): the banner and fatal lines.
void logStderrOnly(const std::string& message);
// Enables the "[QX] " prefix on standard-error and file lines.
void setLogPrefix(const std::string& prefix);

// Test hook: forget file and tail.
void logResetForTest();

}  // namespace qx::server
