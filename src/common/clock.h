// Time from outside: every timer-driven decision reads a Clock, so tests move
// time instead of sleeping through periods.
#pragma once

#include <chrono>
#include <mutex>

namespace qx {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;      // for intervals and deadlines
  virtual WallTime wallNow() const = 0;  // for stamps shown to people
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told.
class FakeClock final : public Clock {
 public:
  FakeClock() : mono_(MonoTime{} + std::chrono::hours(1000)), wall_(std::chrono::system_clock::now()) {}
  MonoTime now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return mono_;
  }
  WallTime wallNow() const override {
    std::lock_guard<std::mutex> l(mu_);
    return wall_;
  }
  template <class D>
  void advance(D d) {
    std::lock_guard<std::mutex> l(mu_);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
};

// The system's clock, for whoever is given no other. It holds nothing and
// never changes.
const Clock& systemClock();

}  // namespace qx
