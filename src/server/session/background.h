// The session's one-off background work (the health refreshes after a
// start) on threads this object owns. A finished thread is joined by the
// next run; joinAll and the destructor join the rest.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::server {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { joinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void run(std::function<void()> task);
  // Waits for every task started so far.
  void joinAll();
  // Tasks whose threads have not been joined yet.
  size_t pending();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace qx::server
