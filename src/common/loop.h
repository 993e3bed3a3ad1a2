// Stop signals and guarded background loops. A loop is a one-cycle function
// plus a thin thread: tests call the cycle directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace qx {

// Closed once; waiters wake at once. Safe from any thread.
class StopSignal {
 public:
  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }
  // Waits up to d; true when the signal fired.
  template <class D>
  bool waitFor(D d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Runs one cycle; an exception escaping it is handed to onPanic with its
// description and the loop goes on.
inline void guardCycle(const std::function<void()>& cycle, const std::function<void(const std::string&)>& onPanic) {
  try {
    cycle();
  } catch (const std::exception& e) {
    onPanic(e.what());
  } catch (...) {
    onPanic("unknown exception");
  }
}

}  // namespace qx
