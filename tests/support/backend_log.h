// A backend log of the test's own, in a directory of the test's, installed as
// the process's log sink while it lives and opened at once.
#pragma once

#include <optional>
#include <string>

#include "server/shell/log.h"

namespace qx::testing {

class BackendLog {
 public:
  explicit BackendLog(std::string dir) : dir_(std::move(dir)) { fresh(); }
  // A new log in the same directory: an empty tail, the file opened again.
  void fresh() {
    sink_.reset();
    log_.emplace(dir_);
    sink_.emplace(*log_);
    log_->logInit();
  }
  qx::server::Log& log() { return *log_; }

 private:
  std::string dir_;
  std::optional<qx::server::Log> log_;
  std::optional<qx::server::LogSink> sink_;
};

}  // namespace qx::testing
