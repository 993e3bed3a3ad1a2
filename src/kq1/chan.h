// A bounded queue between a producer and a consumer that blocks. The producer
// either tries (a full or closed queue refuses the item) or waits a bounded
// time for room. Closing lets the consumer drain what is queued before it
// sees the end, and wakes a waiting producer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace qx::kq1 {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // False when the item was dropped (queue full or closed).
  bool tryPush(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  enum class Push { Done, Full, Closed };
  // Waits up to d for room; the item is kept only on Done.
  template <class D>
  Push pushFor(T v, D d) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!space_.wait_for(l, d, [&] { return closed_ || q_.size() < cap_; })) return Push::Full;
      if (closed_) return Push::Closed;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return Push::Done;
  }

  // The next item, or nothing once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || closed_; });
    return takeLocked();
  }

  enum class Status { Item, Timeout, Closed };
  // Waits up to d for an item.
  template <class D>
  Status popFor(D d, T* out) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; })) return Status::Timeout;
    auto v = takeLocked();
    if (!v) return Status::Closed;
    *out = std::move(*v);
    return Status::Item;
  }

  // Moves the items queued right now, at most maxItems, to the end of out
  // without waiting; gives how many. Lets a reader that just woke up take
  // a whole burst at once.
  size_t takeQueued(std::vector<T>& out, size_t maxItems) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (; n < maxItems && !q_.empty(); ++n) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    if (n > 0) space_.notify_all();
    return n;
  }

  // Items already queued stay available; further pushes are dropped.
  void close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }
  size_t room() const {
    std::lock_guard<std::mutex> l(mu_);
    return cap_ - q_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    space_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;     // an item or the end
  std::condition_variable space_;  // room or the end
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace qx::kq1
