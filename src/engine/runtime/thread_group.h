// Worker threads for connections, counted so close() can wait for them with
// a limit. Finished workers wait a while for the next task instead of ending,
// so a busy engine does not pay for a new thread per connection.
//
// A thread that cannot end (a blocked name lookup) must not hold up close(),
// so tasks own what they use (shared pointers) and such a thread is let go.
// Workers that end are joined, though: a thread still winding down when the
// process exits can deadlock the C runtime's exit on Windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::engine {

class ThreadGroup {
 public:
  // How long an idle worker waits for another task before it ends.
  static constexpr std::chrono::seconds kIdleLinger{20};

  ThreadGroup() : st_(std::make_shared<State>()) {}
  ~ThreadGroup() { releaseIdle(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a worker; false when no thread could be made for it.
  bool spawn(std::function<void()> fn);
  // Waits until every task has ended or the limit passed; true when all ended.
  bool waitIdle(std::chrono::milliseconds limit);
  // Tasks running now.
  size_t active() const;
  // Ends the idle workers now instead of after their linger time, and waits
  // up to the limit until every worker thread has ended. Threads still busy
  // then are let go.
  void releaseIdle(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable work;  // a task is queued, or idle workers should end
    std::condition_variable done;  // busy reached 0
    std::deque<std::function<void()>> queue;
    size_t busy = 0;  // tasks queued or running
    size_t idle = 0;  // workers waiting for a task
    bool released = false;
    std::map<std::thread::id, std::thread> threads;  // started and not joined
    std::vector<std::thread::id> ended;              // returned, to be joined
    std::condition_variable threadEnded;
    ~State();
    // Joins the threads that have returned; caller holds mu.
    void reap();
  };
  static void worker(std::shared_ptr<State> st, std::function<void()> first);
  std::shared_ptr<State> st_;
};

}  // namespace qx::engine
