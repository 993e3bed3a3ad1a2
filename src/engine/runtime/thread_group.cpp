#include "engine/runtime/thread_group.h"

#include <system_error>
#include <thread>

namespace qx::engine {

void ThreadGroup::worker(std::shared_ptr<State> st, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task never takes the process down; its owner logged what it could.
    }
    task = nullptr;  // release what the task held before it counts as done
    std::unique_lock<std::mutex> l(st->mu);
    if (--st->busy == 0) st->done.notify_all();
    ++st->idle;
    bool got = st->work.wait_for(l, kIdleLinger, [&] { return !st->queue.empty() || st->released; });
    --st->idle;
    if (!got || st->queue.empty()) return;
    task = std::move(st->queue.front());
    st->queue.pop_front();
  }
}

bool ThreadGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    ++st_->busy;
    if (st_->idle > st_->queue.size()) {
      st_->queue.push_back(std::move(fn));
      st_->work.notify_one();
      return true;
    }
  }
  try {
    std::thread(worker, st_, std::move(fn)).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> l(st_->mu);
    if (--st_->busy == 0) st_->done.notify_all();
    return false;
  }
  return true;
}

bool ThreadGroup::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->done.wait_for(l, limit, [&] { return st_->busy == 0; });
}

size_t ThreadGroup::active() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->busy;
}

void ThreadGroup::releaseIdle() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->released = true;
  st_->work.notify_all();
}

}  // namespace qx::engine
