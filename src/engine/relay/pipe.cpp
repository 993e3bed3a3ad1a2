#include "engine/relay/pipe.h"

#include <memory>
#include <condition_variable>
#include <mutex>

namespace qx::engine {

namespace {

enum class Dir { Up, Down };

void copyOneWay(net::Socket& from, net::Socket& to, Tracked& tracked, Dir dir) {
  // Workers are reused, so each keeps one buffer for every connection it carries.
  thread_local const std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = from.recvSome(buf.get(), kCopyBuffer);
    if (!n.ok()) break;
    if (n.value == 0) {
      to.shutdownWrite();  // pass the end of stream on, let the other way finish
      return;
    }
    // Counted as read, so a reader of the counters never sees data delivered but not yet counted.
    if (dir == Dir::Up) tracked.addUpload(n.value);
    else tracked.addDownload(n.value);
    if (to.sendAll(buf.get(), n.value)) break;
  }
  from.shutdownBoth();
  to.shutdownBoth();
}

}  // namespace

void pipeTcp(net::Socket& client, net::Socket& upstream, Tracked& tracked, ThreadGroup& workers) {
  std::mutex mu;
  std::condition_variable cv;
  bool downDone = false;
  bool started = workers.spawn([&] {
    copyOneWay(upstream, client, tracked, Dir::Down);
    std::lock_guard<std::mutex> l(mu);
    downDone = true;
    cv.notify_one();
  });
  if (!started) return;  // no worker for the other way: give the connection up
  copyOneWay(client, upstream, tracked, Dir::Up);
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return downDone; });
}

}  // namespace qx::engine
