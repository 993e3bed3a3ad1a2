// The bridge's log: one line per event on standard error, each starting with
// the local date and time, so the backend can copy the lines into its own log.
// Debug lines appear only when debugging was switched on at start.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/format.h"

namespace qx::kq1bridge {

// "2006/01/02 15:04:05": the prefix of every line.
std::string logStamp(const std::tm& t);

class Logger {
 public:
  // Receives each finished line, without its newline.
  using Sink = std::function<void(const std::string&)>;

  // Standard error.
  explicit Logger(bool debug = false);
  Logger(bool debug, Sink sink);

  bool debug() const { return debug_; }

  template <class... A>
  void printf(std::string_view format, const A&... args) {
    line(fmt(format, args...));
  }
  // Only when debugging is on; the arguments are not formatted otherwise.
  template <class... A>
  void dlog(std::string_view format, const A&... args) {
    if (debug_) line(fmt(format, args...));
  }
  void line(const std::string& msg);

 private:
  const bool debug_;
  const Sink sink_;
  std::mutex mu_;  // keeps lines whole when several threads log at once
};

}  // namespace qx::kq1bridge
