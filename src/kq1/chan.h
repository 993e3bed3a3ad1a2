// A bounded queue between a producer and a consumer that blocks. The producer
// either tries (a full or closed queue refuses the item) or waits a bounded
// time for room. Closing lets the consumer drain what is queued before it
// sees the end, and wakes a waiting producer.
//
// The bound is a number of items and, for items with a size() (byte
// strings), optionally a number of bytes: items come from the network, and a
// count alone would let a few large ones hold a lot of memory. An item larger
// than the byte bound still goes into an empty queue, so it can always pass.
//
// Waking a sleeping consumer costs a system call and a context switch, more
// than handling a message. A producer that takes a burst of items off a
// socket therefore pushes them with Wake::Later and calls wake() once at the
// end of the burst, and the consumer takes everything queued at once
// (popAllFor): one wake-up per burst instead of one per item.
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
  // maxBytes: bound on the bytes the queued items hold (0: none); only for
  // items with a size().
  explicit Chan(size_t capacity, size_t maxBytes = 0) : cap_(capacity), maxBytes_(maxBytes) {}

  // Whether a push wakes a waiting consumer at once, or leaves that to the
  // producer's wake() at the end of its burst.
  enum class Wake { Now, Later };

  // False when the item was dropped (queue full or closed).
  bool tryPush(T v, Wake w = Wake::Now) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || !fitsLocked(1, sizeOf(v))) return false;
      putLocked(std::move(v));
    }
    if (w == Wake::Now) cv_.notify_one();
    return true;
  }

  // Queues the item whatever the bounds (only a closed queue refuses it), for
  // a producer that asked fits() first for a group of items that must go in
  // together.
  bool pushAdmitted(T v, Wake w = Wake::Now) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      putLocked(std::move(v));
    }
    if (w == Wake::Now) cv_.notify_one();
    return true;
  }

  // Ends a producer's burst of Wake::Later pushes: a consumer waiting for
  // items wakes now.
  void wake() { cv_.notify_all(); }

  enum class Push { Done, Full, Closed };
  // Waits up to d for room; the item is kept only on Done.
  template <class D>
  Push pushFor(T v, D d) {
    const size_t bytes = sizeOf(v);
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!space_.wait_for(l, d, [&] { return closed_ || fitsLocked(1, bytes); })) return Push::Full;
      if (closed_) return Push::Closed;
      putLocked(std::move(v));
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

  // Waits up to d for an item, then moves it and the items queued behind it,
  // at most maxItems in all, to the end of out. Item when at least one was
  // taken; Closed only once the queue is closed and drained.
  template <class D>
  Status popAllFor(D d, std::vector<T>& out, size_t maxItems) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; })) return Status::Timeout;
    if (q_.empty()) return Status::Closed;
    moveQueuedLocked(out, maxItems);
    return Status::Item;
  }

  // Moves the items queued right now, at most maxItems, to the end of out
  // without waiting; gives how many. Lets a reader that just woke up take
  // a whole burst at once.
  size_t takeQueued(std::vector<T>& out, size_t maxItems) {
    std::lock_guard<std::mutex> l(mu_);
    return moveQueuedLocked(out, maxItems);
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
  size_t maxBytes() const { return maxBytes_; }
  // Bytes the queued items hold (0 for items without a size).
  size_t bytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }
  // Whether n more items holding these bytes would be taken right now.
  bool fits(size_t n, size_t bytes) const {
    std::lock_guard<std::mutex> l(mu_);
    return !closed_ && fitsLocked(n, bytes);
  }

 private:
  static size_t sizeOf(const T& v) {
    if constexpr (requires { v.size(); }) return v.size();
    else return 0;
  }
  bool fitsLocked(size_t n, size_t bytes) const {
    if (q_.size() + n > cap_) return false;
    return maxBytes_ == 0 || q_.empty() || bytes_ + bytes <= maxBytes_;
  }
  void putLocked(T v) {
    bytes_ += sizeOf(v);
    q_.push_back(std::move(v));
  }
  size_t moveQueuedLocked(std::vector<T>& out, size_t maxItems) {
    size_t n = 0;
    for (; n < maxItems && !q_.empty(); ++n) {
      bytes_ -= sizeOf(q_.front());
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    if (n > 0) space_.notify_all();
    return n;
  }
  std::optional<T> takeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    bytes_ -= sizeOf(v);
    space_.notify_one();
    return v;
  }

  const size_t cap_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;     // an item or the end
  std::condition_variable space_;  // room or the end
  std::deque<T> q_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace qx::kq1
