#include "server/session/background.h"

namespace qx::server {

void BackgroundTasks::run(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();  // already past its work: returns at once
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

void BackgroundTasks::joinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
  }
  // Outside the lock: a task may start another.
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

size_t BackgroundTasks::pending() {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

}  // namespace qx::server
