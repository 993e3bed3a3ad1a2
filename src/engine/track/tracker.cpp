/*
 * Registers live connections under random ids and counts their bytes. The table and the Tracked
 * handle share one entry: the handle adds to it without the lock, and snapshot reads it through
 * the table. Each count also goes to the tracker's totals through pointers in the entry, so the
 * tracker must outlive its handles.
 */
#include "engine/track/tracker.h"

#include <algorithm>

namespace qx::engine {

namespace {
// A random (version 4) UUID as text.
std::string newID(std::mt19937_64& rng) {
  uint64_t hi = rng(), lo = rng();
  // Fixes the version digit, the high half of byte 6: 0xA7 becomes 0x47. The next line makes byte
  // 8 fall in 0x80 to 0xBF.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}
}  // namespace

Tracked& Tracked::operator=(Tracked&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = o.owner_;
    entry_ = std::move(o.entry_);
    o.owner_ = nullptr;
  }
  return *this;
}

Tracked::~Tracked() { reset(); }

void Tracked::reset() {
  // Both are tested because the defaulted move constructor empties entry_ but leaves owner_ set in
  // the source. The entry is released only afterwards, as remove uses its id.
  if (owner_ && entry_) owner_->remove(entry_->info.id);
  owner_ = nullptr;
  entry_.reset();
}

const std::string& Tracked::id() const {
  static const std::string empty;
  return entry_ ? entry_->info.id : empty;
}

void Tracked::addUpload(uint64_t n) {
  if (!entry_) return;
  entry_->upload.fetch_add(n, std::memory_order_relaxed);
  entry_->uploadTotal->fetch_add(n, std::memory_order_relaxed);
}

void Tracked::addDownload(uint64_t n) {
  if (!entry_) return;
  entry_->download.fetch_add(n, std::memory_order_relaxed);
  entry_->downloadTotal->fetch_add(n, std::memory_order_relaxed);
}

Tracker::Tracker() : rng_(std::random_device{}()) {}

Tracked Tracker::add(ConnInfo info) {
  auto e = std::make_shared<Tracked::Entry>();
  e->info = std::move(info);
  e->info.start = qx::systemClock().wallNow();
  e->uploadTotal = &uploadTotal_;
  e->downloadTotal = &downloadTotal_;
  std::lock_guard<std::mutex> l(mu_);
  // Drawn under the lock, which guards the generator as well as the check for a duplicate.
  do e->info.id = newID(rng_);
  while (live_.count(e->info.id));
  live_.emplace(e->info.id, e);
  return Tracked(this, std::move(e));
}

void Tracker::remove(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  live_.erase(id);
}

TrafficSnapshot Tracker::snapshot() const {
  TrafficSnapshot s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s.connections.reserve(live_.size());
    for (const auto& [id, e] : live_)
      s.connections.push_back(ConnSnapshot{e->info, e->upload.load(std::memory_order_relaxed),
                                           e->download.load(std::memory_order_relaxed)});
  }
  // Read after the lock is released, while counting goes on, and including ended connections, so
  // the totals need not equal the sum of the list.
  s.uploadTotal = uploadTotal_.load(std::memory_order_relaxed);
  s.downloadTotal = downloadTotal_.load(std::memory_order_relaxed);
  std::sort(s.connections.begin(), s.connections.end(), [](const ConnSnapshot& a, const ConnSnapshot& b) {
    return a.info.start != b.info.start ? a.info.start < b.info.start : a.info.id < b.info.id;
  });
  return s;
}

size_t Tracker::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_.size();
}

}  // namespace qx::engine
