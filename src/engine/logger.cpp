/*
 * Formats log lines and appends them to a file or stderr, with level names parsed and printed from
 * one table. open() picks the output and close() drops it; log() builds its line unlocked and
 * takes mu_, which guards the output, just to write.
 */
#include "engine/logger.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "platform/platform.h"

namespace qx::engine {

namespace {
// Indexed by the numeric value of LogLevel, so the order must match the enum.
constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

// "2006-01-02T15:04:05.000+08:00", local time.
std::string stamp() {
  auto now = qx::systemClock().wallNow();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm = platform::localTime(secs);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0800
  std::string z(zone);
  // "+0800" becomes "+08:00"; a zone of another length is left as it is.
  if (z.size() == 5) z.insert(3, ":");
  return fmt("%s.%03d%s", date, static_cast<int>(ms), z);
}
}  // namespace

// Names match exactly, in lower case: "warning" is accepted for "warn", but "INFO" is an error.
Result<LogLevel> parseLogLevel(std::string_view name) {
  if (name.empty()) return LogLevel::Info;
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<LogLevel>(i);
  if (name == "warning") return LogLevel::Warn;
  return Error::make(fmt("unknown log level %q", std::string(name)));
}

std::string_view logLevelName(LogLevel l) { return kNames[static_cast<size_t>(l)]; }

Logger::Logger(LogOptions opts, Hook warnHook) : opts_(std::move(opts)), hook_(std::move(warnHook)) {}

Logger::~Logger() { close(); }

Error Logger::open() {
  std::lock_guard<std::mutex> l(mu_);
  // Opening twice keeps the first output.
  if (opts_.disabled || out_) return {};
  if (opts_.output.empty()) {
    out_ = stderr;
    ownsOut_ = false;
    return {};
  }
  out_ = std::fopen(opts_.output.c_str(), "ab");  // "b": lines end in "\n" on Windows too
  if (!out_) return Error::withCode(fmt("open log file %s: %s", opts_.output, std::strerror(errno)), errno);
  ownsOut_ = true;
  return {};
}

void Logger::close() {
  std::lock_guard<std::mutex> l(mu_);
  // stderr is not ours to close. With out_ null, later log() calls write nothing, and a second
  // close() does nothing.
  if (out_ && ownsOut_) std::fclose(out_);
  out_ = nullptr;
  ownsOut_ = false;
}

void Logger::log(LogLevel lvl, std::string_view msg) {
  // The hook comes before the level filter, so it gets warnings even when they are not logged, and
  // it runs without mu_ held.
  if (lvl >= LogLevel::Warn && hook_) hook_(std::string(msg));
  if (!enabled(lvl)) return;
  std::string line;
  // Stamp 29, level at most 5, two spaces and the newline make 37, within the 48 extra bytes.
  line.reserve(msg.size() + 48);
  if (opts_.timestamp) {
    line += stamp();
    line += ' ';
  }
  std::string level(logLevelName(lvl));
  for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  line += level;
  line += ' ';
  line += msg;
  line += '\n';
  std::lock_guard<std::mutex> l(mu_);
  if (!out_) return;
  // One write under the lock keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace qx::engine
