// One delivered record (or none) behind its own reader/writer lock: a writer
// swaps in a new immutable record, readers get copies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace qx::server {

template <class T>
class RecordStore {
 public:
  void set(T record) {
    auto next = std::make_shared<const T>(std::move(record));
    std::unique_lock l(mu_);
    record_ = std::move(next);
  }
  void clear() {
    std::unique_lock l(mu_);
    record_.reset();
  }
  std::optional<T> get() const {
    std::shared_lock l(mu_);
    if (!record_) return std::nullopt;
    return *record_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> record_;
};

}  // namespace qx::server
