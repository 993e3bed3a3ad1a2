// A move-only handle on an entry an owner keeps for as long as the handle
// lives (a watched socket, a place in a bounded set): releasing it, or its
// end, makes the owner forget the entry. The owner must outlive the handle
// and provide forget(id), which it may make private with this class as a
// friend.
#pragma once

#include <cstdint>

namespace qx {

template <class Owner>
class Registration {
 public:
  Registration() = default;
  Registration(Owner* owner, uint64_t id) : owner_(owner), id_(id) {}
  Registration(Registration&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = o.owner_;
      id_ = o.id_;
      o.owner_ = nullptr;
    }
    return *this;
  }
  ~Registration() { release(); }

  void release() {
    if (!owner_) return;
    Owner* o = owner_;
    owner_ = nullptr;
    o->forget(id_);
  }

 private:
  Owner* owner_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace qx
