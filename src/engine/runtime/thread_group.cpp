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
    if (!got || st->queue.empty()) {
      st->ended.push_back(std::this_thread::get_id());
      st->threadEnded.notify_all();
      return;
    }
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
  std::lock_guard<std::mutex> l(st_->mu);
  st_->reap();
  try {
    std::thread t(worker, st_, std::move(fn));
    auto id = t.get_id();
    st_->threads.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    if (--st_->busy == 0) st_->done.notify_all();
    return false;
  }
  return true;
}

void ThreadGroup::State::reap() {
  for (auto id : ended) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    it->second.join();  // it has returned from worker(): only its exit is left
    threads.erase(it);
  }
  ended.clear();
}

ThreadGroup::State::~State() {
  // The last owner may be a worker itself, or the group let busy ones go.
  for (auto& [id, t] : threads)
    if (t.joinable()) t.detach();
}

bool ThreadGroup::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->done.wait_for(l, limit, [&] { return st_->busy == 0; });
}

size_t ThreadGroup::active() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->busy;
}

void ThreadGroup::releaseIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  st_->released = true;
  st_->work.notify_all();
  st_->threadEnded.wait_for(l, limit, [&] { return st_->ended.size() >= st_->threads.size(); });
  st_->reap();
}

}  // namespace qx::engine
