/*
 * Sends each message to an in-memory tail, standard error and, while it is open, a log file. Two
 * locks split the work: writerMu keeps output lines whole, logMu guards the file, the tail and the
 * directory. Where both are needed, writerMu is taken first. setLogDir must precede logInit, which
 * creates the tail and opens the file; before that, messages reach standard error alone.
 */
#include "server/shell/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace qx::server {
namespace {

std::mutex logMu;  // guards file and tail
std::FILE* logFile = nullptr;
RingBuffer* logBuf = nullptr;
std::string logDir = ".";

std::mutex writerMu;  // the process logger's own lock: one line at a time
std::string prefix;

std::tm localNow() {
  return platform::localTime(std::time(nullptr));
}

std::string stamp(const std::tm& tm, const char* format) {
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

void replaceTail() {
  delete logBuf;
  logBuf = new RingBuffer(logTailMax);
}

// The prefixed, stamped line on standard error, then on the file when open.
void writeLine(const std::tm& tm, const std::string& message, bool toFile) {
  std::string line = prefix + stamp(tm, "%Y/%m/%d %H:%M:%S ") + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> w(writerMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!toFile) return;
  // Taken while writerMu is held, so code holding logMu must not call a logging function: it would
  // lock logMu twice or reverse the order and deadlock.
  std::lock_guard<std::mutex> l(logMu);
  if (logFile) {
    std::fwrite(line.data(), 1, line.size(), logFile);
    std::fflush(logFile);
  }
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

void setLogDir(const std::string& dir) {
  std::lock_guard<std::mutex> l(logMu);
  logDir = dir;
}

void setLogPrefix(const std::string& p) {
  std::lock_guard<std::mutex> w(writerMu);
  prefix = p;
}

void rotateIfOversize(const std::string& path) {
  struct stat st{};
  // A file of exactly logMaxBytes stays; one byte more rotates it.
  if (stat(path.c_str(), &st) != 0 || st.st_size <= logMaxBytes) return;
  // Counts down so that each older generation moves away before the next takes its name: .1
  // becomes .2, then the live file becomes .1.
  for (int i = logKeep; i >= 1; --i) {
    std::string from = path + "." + std::to_string(i);
    struct stat s2{};
    if (stat(from.c_str(), &s2) == 0) std::rename(from.c_str(), (path + "." + std::to_string(i + 1)).c_str());
  }
  std::rename(path.c_str(), (path + ".1").c_str());  // errors ignored: the file keeps growing
}

void logInit() {
  std::lock_guard<std::mutex> l(logMu);
  if (logFile) return;
  replaceTail();
  std::string path = platform::joinPath(logDir, "qx-server.log");
  rotateIfOversize(path);
  std::FILE* f = std::fopen(path.c_str(), "ab");  // "b": lines end in "\n" on Windows too
  if (!f) {
    // The tail exists even when the file cannot be opened; logFile stays null, so a later logInit
    // tries again and starts an empty tail.
    replaceTail();
    return;
  }
  chmod(path.c_str(), 0600);
  logFile = f;
}

void closeLog() {
  std::lock_guard<std::mutex> l(logMu);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> l(logMu);
  return logBuf ? logBuf->snapshot() : std::vector<std::string>{};
}

void logText(const std::string& message) {
  // One time value stamps both the tail entry and the written line, so the two agree.
  std::tm tm = localNow();
  {
    // This scope must end before writeLine, which locks logMu itself.
    std::lock_guard<std::mutex> l(logMu);
    if (logBuf) logBuf->add(stamp(tm, "%Y-%m-%d %H:%M:%S ") + message);
  }
  writeLine(tm, message, true);
}

void logStderrOnly(const std::string& message) { writeLine(localNow(), message, false); }

void logResetForTest() {
  std::lock_guard<std::mutex> l(logMu);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
  delete logBuf;
  logBuf = nullptr;
}

}  // namespace qx::server
