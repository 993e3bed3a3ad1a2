// Live connections and their byte counts, for the control API. Registering
// and removing take one short lock; counting is lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"

namespace qx::engine {

// What the control API reports about a connection; fixed once it is routed.
struct ConnInfo {
  std::string id;
  std::string network;  // "tcp" / "udp"
  std::string type;     // inbound kind and protocol, e.g. "mixed/socks5"
  std::string inboundTag;
  std::string sourceIP;
  uint16_t sourcePort = 0;
  std::string destinationIP;  // the address actually reached, when known
  uint16_t destinationPort = 0;
  std::string host;         // the requested host name, else the sniffed one, else empty
  std::string processPath;  // the owning process, when looked up
  std::vector<std::string> chains;
  std::string rule;
  WallTime start;
};

struct ConnSnapshot {
  ConnInfo info;
  uint64_t upload = 0;
  uint64_t download = 0;
};

struct TrafficSnapshot {
  uint64_t uploadTotal = 0;
  uint64_t downloadTotal = 0;
  std::vector<ConnSnapshot> connections;  // oldest first
};

class Tracker;

// One registered connection; unregisters itself when destroyed.
class Tracked {
 public:
  Tracked() = default;
  Tracked(Tracked&& o) noexcept = default;
  Tracked& operator=(Tracked&& o) noexcept;
  ~Tracked();

  explicit operator bool() const { return entry_ != nullptr; }
  const std::string& id() const;
  void addUpload(uint64_t n);
  void addDownload(uint64_t n);

 private:
  friend class Tracker;
  struct Entry;
  Tracked(Tracker* owner, std::shared_ptr<Entry> e) : owner_(owner), entry_(std::move(e)) {}
  void reset();
  Tracker* owner_ = nullptr;
  std::shared_ptr<Entry> entry_;
};

class Tracker {
 public:
  Tracker();
  // Registers a connection; its id and start time are filled in here.
  Tracked add(ConnInfo info);
  TrafficSnapshot snapshot() const;
  size_t size() const;

 private:
  friend class Tracked;
  void remove(const std::string& id);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Tracked::Entry>> live_;
  std::mt19937_64 rng_;
  std::atomic<uint64_t> uploadTotal_{0};
  std::atomic<uint64_t> downloadTotal_{0};
};

struct Tracked::Entry {
  ConnInfo info;
  std::atomic<uint64_t> upload{0};
  std::atomic<uint64_t> download{0};
  std::atomic<uint64_t>* uploadTotal = nullptr;
  std::atomic<uint64_t>* downloadTotal = nullptr;
};

}  // namespace qx::engine
