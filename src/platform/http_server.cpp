#include "platform/http_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/net.h"

namespace qx {

namespace {

using Steady = std::chrono::steady_clock;

// The connection as the library's request handling sees it. Reads are
// buffered; while a request's head is being read every byte handed out
// counts against the head budget, and the head ends with the first empty
// line ("\r\n" alone), as the library reads it.
class LimitedStream final : public httplib::Stream {
 public:
  LimitedStream(net::Socket& s, const HttpLimits& limits, std::chrono::milliseconds readTimeout)
      : s_(s), limits_(limits), readTimeout_(readTimeout) {}

  // True when a request starts within idle: bytes already buffered, or
  // bytes (or the end) arriving on the socket. Gives up early once
  // `stopping` says the server is closing.
  template <class F>
  bool waitForRequest(std::chrono::milliseconds idle, F stopping) {
    if (off_ < len_) return true;
    const auto until = Steady::now() + idle;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
      if (left <= std::chrono::milliseconds(0) || stopping()) return false;
      std::vector<net::PollItem> items{{s_.handle(), true, false}};
      if (net::pollSockets(items, std::min(left, std::chrono::milliseconds(100)))) return false;
      if (items[0].readable) return true;
    }
  }
  // Forgets bytes read ahead: the library reads each request with a fresh
  // stream, so what arrived beyond a request is not kept for the next one.
  void dropReadAhead() { off_ = len_ = 0; }
  // The next bytes belong to a new request's head.
  void beginRequest() {
    inHead_ = true;
    headBytes_ = 0;
    lineLen_ = 0;
    prev_ = 0;
    deadline_ = Steady::now() + limits_.headTime;
  }

  bool is_readable() const override {
    if (off_ < len_) return true;
    std::vector<net::PollItem> items{{s_.handle(), true, false}};
    return !net::pollSockets(items, waitLimit()) && items[0].readable;
  }
  bool is_writable() const override {
    std::vector<net::PollItem> items{{s_.handle(), false, true}};
    return !net::pollSockets(items, limits_.writeTime) && items[0].writable && !items[0].hangup;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (inHead_) {
      if (headBytes_ >= limits_.maxHeadBytes) return -1;  // the head is too large: give up on it
      size = std::min(size, limits_.maxHeadBytes - headBytes_);
    }
    if (off_ == len_) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    size_t n = std::min(size, len_ - off_);
    if (inHead_) n = headPart(n);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto until = Steady::now() + limits_.writeTime;
    for (;;) {
      auto n = net::sendNow(s_, ptr, size);
      if (!n.ok()) return -1;
      if (n.value > 0) return static_cast<ssize_t>(n.value);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
      if (left <= std::chrono::milliseconds(0)) return -1;  // the client does not take the reply
      std::vector<net::PollItem> items{{s_.handle(), false, true}};
      if (net::pollSockets(items, left) || items[0].hangup) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    auto a = s_.peerAddr();
    if (!a.ok()) return;
    ip = a.value.ip();
    port = a.value.port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    auto a = s_.localAddr();
    if (!a.ok()) return;
    ip = a.value.ip();
    port = a.value.port();
  }
  socket_t socket() const override { return static_cast<socket_t>(s_.handle()); }

 private:
  // How long one wait for bytes may last: the library's per-read limit, and
  // never past the deadline of the head or the body being read.
  std::chrono::milliseconds waitLimit() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Steady::now());
    return std::max(std::chrono::milliseconds(0), std::min(left, readTimeout_));
  }

  // Receives into the empty buffer: bytes, 0 at the end of the stream, -1 on
  // an error or when the wait ran out.
  ssize_t fill() {
    off_ = len_ = 0;
    for (;;) {
      bool eof = false;
      auto n = net::recvNow(s_, buf_, sizeof buf_, &eof);
      if (!n.ok()) return -1;
      if (eof) return 0;
      if (n.value > 0) {
        len_ = n.value;
        return static_cast<ssize_t>(n.value);
      }
      auto limit = waitLimit();
      if (limit <= std::chrono::milliseconds(0)) return -1;
      std::vector<net::PollItem> items{{s_.handle(), true, false}};
      if (net::pollSockets(items, limit) || !items[0].readable) return -1;
    }
  }

  // Of the next n buffered bytes, how many still belong to the head; notes
  // where it ends, after which the body's deadline runs.
  size_t headPart(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buf_[off_ + i];
      ++headBytes_;
      ++lineLen_;
      const bool emptyLine = c == '\n' && lineLen_ == 2 && prev_ == '\r';
      prev_ = c;
      if (c == '\n') lineLen_ = 0;
      if (emptyLine) {
        inHead_ = false;
        deadline_ = Steady::now() + limits_.bodyTime;
        return i + 1;
      }
    }
    return n;
  }

  net::Socket& s_;
  const HttpLimits& limits_;
  const std::chrono::milliseconds readTimeout_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  bool inHead_ = false;
  size_t headBytes_ = 0;
  size_t lineLen_ = 0;
  char prev_ = 0;
  Steady::time_point deadline_ = Steady::now();
};

// A thread for every connection (their number is bounded by the server), so
// a slow request never holds up another; shutdown waits for them all.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

}  // namespace

LimitedHttpServer::LimitedHttpServer(HttpLimits limits) : limits_(limits) {
  new_task_queue = [] { return new ThreadPerConnection(); };
}

void LimitedHttpServer::widenBacklog() {
  socket_t s = svr_sock_;
  // On a refusal the queue stays as the library made it: bursts wait less, nothing else changes.
  if (s != INVALID_SOCKET) (void)net::setListenBacklog(static_cast<net::Socket::Handle>(s), limits_.backlog);
}

bool LimitedHttpServer::process_and_close_socket(socket_t sock) {
  net::Socket conn(static_cast<net::Socket::Handle>(sock));
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { --n; }
  } count{active_};
  const bool room = ++active_ <= limits_.maxConnections || waiting_.cutOldest();
  if (!room || net::setNonBlocking(conn, true)) {
    conn.shutdownBoth();
    return false;
  }
  const auto readTimeout = std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
  LimitedStream strm(conn, limits_, std::chrono::ceil<std::chrono::milliseconds>(readTimeout));
  // The library's keep-alive loop: up to keep_alive_max_count_ requests,
  // each starting within keep_alive_timeout_sec_ of the previous one.
  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    // While it waits, a newcomer beyond the count may cut it off: a client
    // cannot hold a place by staying silent.
    auto waiting = waiting_.enter([&conn] { conn.shutdownBoth(); });
    if (!strm.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_),
                             [this] { return svr_sock_ == INVALID_SOCKET; }))
      break;
    waiting.release();
    strm.beginRequest();
    bool closed = false;
    ret = process_request(strm, left == 1, closed, nullptr);
    if (!ret || closed) break;
    strm.dropReadAhead();
  }
  conn.shutdownBoth();
  return ret;
}

}  // namespace qx
