// The engine's own log: its lines go to the document's "log.output" at
// "log.level", never into the host's log. Warnings and worse are also handed
// to the host's hook, whatever the level, so the host notices trouble.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

namespace qx::engine {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

Result<LogLevel> parseLogLevel(std::string_view name);
std::string_view logLevelName(LogLevel l);

struct LogOptions {
  bool disabled = false;
  LogLevel level = LogLevel::Info;
  std::string output;  // file path; empty writes to standard error
  bool timestamp = true;
};

class Logger {
 public:
  using Hook = std::function<void(const std::string&)>;

  Logger(LogOptions opts, Hook warnHook);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the output file (appending). Lines logged before go nowhere but the hook.
  Error open();
  void close();

  bool enabled(LogLevel l) const { return !opts_.disabled && l >= opts_.level; }
  void log(LogLevel l, std::string_view msg);

  template <class... A>
  void debugf(std::string_view f, const A&... a) {
    if (enabled(LogLevel::Debug)) log(LogLevel::Debug, fmt(f, a...));
  }
  template <class... A>
  void infof(std::string_view f, const A&... a) {
    if (enabled(LogLevel::Info)) log(LogLevel::Info, fmt(f, a...));
  }
  template <class... A>
  void warnf(std::string_view f, const A&... a) {
    log(LogLevel::Warn, fmt(f, a...));
  }
  template <class... A>
  void errorf(std::string_view f, const A&... a) {
    log(LogLevel::Error, fmt(f, a...));
  }

 private:
  LogOptions opts_;
  Hook hook_;
  std::mutex mu_;
  FILE* out_ = nullptr;
  bool ownsOut_ = false;
};

}  // namespace qx::engine
