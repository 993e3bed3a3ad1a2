#include "server/shell/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace qx::server {
namespace {

// The installed sink. Held while a line is written, so a log is never
// uninstalled and destroyed under a writer.
std::mutex sinkMu;
Log* sink = nullptr;

std::tm localNow() { return platform::localTime(std::time(nullptr)); }

std::string stamp(const std::tm& tm, const char* format) {
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A line on standard error without a log: no prefix.
void writeBare(const std::string& message) {
  std::string line = stamp(localNow(), "%Y/%m/%d %H:%M:%S ") + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Fills up to max_, then overwrites in place. With max_ 3, adding a, b, c, d leaves [d, b, c] and
// head_ 1, so snapshot reads slots 1, 2, 0 and returns b, c, d.
void RingBuffer::add(std::string line) {
  if (max_ == 0) return;
  if (lines_.size() < max_) {
    lines_.push_back(std::move(line));
    count_ = lines_.size();
    return;
  }
  lines_[head_] = std::move(line);  // overwrite the oldest
  head_ = (head_ + 1) % max_;
}

std::vector<std::string> RingBuffer::snapshot() const {
  std::vector<std::string> out;
  out.reserve(count_);
  // head_ stays 0 until the buffer is full, so a part-filled tail reads from slot 0; an empty one
  // skips the loop and its modulo by zero.
  for (size_t i = 0; i < count_; ++i) out.push_back(lines_[(head_ + i) % lines_.size()]);
  return out;
}

Log::Log(std::string dir) : dir_(std::move(dir)) {}

Log::~Log() {
  std::lock_guard<std::mutex> l(mu_);
  if (file_) std::fclose(file_);
}

void Log::setLogPrefix(const std::string& p) {
  std::lock_guard<std::mutex> w(writerMu_);
  prefix_ = p;
}

void rotateIfOversize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size <= logMaxBytes) return;
  for (int i = logKeep; i >= 1; --i) {
    std::string from = path + "." + std::to_string(i);
    struct stat s2 {};
    if (stat(from.c_str(), &s2) == 0) std::rename(from.c_str(), (path + "." + std::to_string(i + 1)).c_str());
  }
  std::rename(path.c_str(), (path + ".1").c_str());  // errors ignored: the file keeps growing
}

void Log::logInit() {
  std::lock_guard<std::mutex> l(mu_);
  if (file_) return;
  tail_ = std::make_unique<RingBuffer>(logTailMax);
  std::string path = platform::joinPath(dir_, "qx-server.log");
  rotateIfOversize(path);
  std::FILE* f = std::fopen(path.c_str(), "ab");  // "b": lines end in "\n" on Windows too
  if (!f) return;
  chmod(path.c_str(), 0600);
  file_ = f;
}

void Log::closeLog() {
  std::lock_guard<std::mutex> l(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

std::vector<std::string> Log::logLines() const {
  std::lock_guard<std::mutex> l(mu_);
  return tail_ ? tail_->snapshot() : std::vector<std::string>{};
}

// The prefixed, stamped line on standard error, then on the file when open.
void Log::writeLine(const std::tm& tm, const std::string& message, bool toFile) {
  std::lock_guard<std::mutex> w(writerMu_);
  std::string line = prefix_ + stamp(tm, "%Y/%m/%d %H:%M:%S ") + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!toFile) return;
  std::lock_guard<std::mutex> l(mu_);
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

void Log::logText(const std::string& message) {
  std::tm tm = localNow();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (tail_) tail_->add(stamp(tm, "%Y-%m-%d %H:%M:%S ") + message);
  }
  writeLine(tm, message, true);
}

void Log::logStderrOnly(const std::string& message) { writeLine(localNow(), message, false); }

LogSink::LogSink(Log& log) {
  std::lock_guard<std::mutex> l(sinkMu);
  previous_ = sink;
  sink = &log;
}

LogSink::~LogSink() {
  std::lock_guard<std::mutex> l(sinkMu);
  sink = previous_;
}

void logText(const std::string& message) {
  std::lock_guard<std::mutex> l(sinkMu);
  if (sink) sink->logText(message);
  else writeBare(message);
}

void logStderrOnly(const std::string& message) {
  std::lock_guard<std::mutex> l(sinkMu);
  if (sink) sink->logStderrOnly(message);
  else writeBare(message);
}

std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> l(sinkMu);
  return sink ? sink->logLines() : std::vector<std::string>{};
}

void closeLog() {
  std::lock_guard<std::mutex> l(sinkMu);
  if (sink) sink->closeLog();
}

}  // namespace qx::server
