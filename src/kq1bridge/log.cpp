#include "kq1bridge/log.h"

#include <cstdio>

#include "platform/platform.h"

namespace qx::kq1bridge {

std::string logStamp(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

Logger::Logger(bool debug)
    : Logger(debug, [](const std::string& l) {
        // Joined first, so text and newline go out in one write.
        std::string withNewline = l + "\n";
        std::fwrite(withNewline.data(), 1, withNewline.size(), stderr);
        std::fflush(stderr);
      }) {}

Logger::Logger(bool debug, Sink sink) : debug_(debug), sink_(std::move(sink)) {}

void Logger::line(const std::string& msg) {
  std::string l = logStamp(platform::localTime(std::time(nullptr))) + " " + msg;
  std::lock_guard<std::mutex> g(mu_);
  sink_(l);
}

}  // namespace qx::kq1bridge
