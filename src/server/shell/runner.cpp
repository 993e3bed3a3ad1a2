#include "server/shell/runner.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "platform/platform.h"
#include "server/shell/log.h"

namespace qx::server {

ToolOutput runHidden(std::chrono::milliseconds limit, const std::string& program, const std::vector<std::string>& args) {
  auto started = platform::spawn(program, args);
  if (!started.ok()) return ToolOutput{"", started.err};
  std::shared_ptr<platform::Child> child = started.value;

  // One waiting thread drains the output and reaps the process; the result
  // arrives in a one-slot box.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string output;
    int status = 0;
  };
  auto box = std::make_shared<Box>();
  // The lambda holds its own references to the child and the box, so both live as long as the
  // thread uses them.
  std::thread waiter([child, box] {
    std::string out;
    char buf[4096];
    for (;;) {
      long n = child->readOutput(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> l(box->mu);
      box->output = out;
    }
    // Reap only after the output has ended; a tool blocked on a full pipe would otherwise never
    // exit.
    int status = child->wait();
    std::lock_guard<std::mutex> l(box->mu);
    box->output = std::move(out);
    box->status = status;
    box->done = true;
    box->cv.notify_all();
  });

  std::unique_lock<std::mutex> l(box->mu);
  bool finished = box->cv.wait_for(l, limit, [&] { return box->done; });
  if (!finished) {
    child->kill();
    // This second wait has no limit: it relies on the kill to end the output stream and let the
    // thread set done.
    box->cv.wait(l, [&] { return box->done; });
  }
  ToolOutput result{box->output, {}};
  l.unlock();
  waiter.join();
  // A time-out hides the exit status, which after a kill says nothing about the tool itself.
  if (!finished) result.err = errorf("超时 %s: %s", limit, program);
  else if (box->status != 0) result.err = errorf("exit status %d", box->status);
  return result;
}

bool isAdminImpl() { return platform::isElevated(); }

bool cleanupStaleTun(const cmdFunc& run) {
  using namespace std::chrono_literals;
  bool ok =
      !run(10s, "netsh", {"interface", "set", "interface", std::string("name=") + tunAdapterName, "admin=disabled"}).err;
  // A missing route is normal: these results do not matter.
  run(10s, "route.exe", {"delete", tunSubnet, "mask", tunMask, tunGateway});
  run(10s, "route.exe", {"delete", "0.0.0.0", "mask", "0.0.0.0", tunGateway, "metric", "0"});
  if (ok) logMsg("[SB] 残留 TUN 已停用 (禁用 %s + 清 %s 路由)", tunAdapterName, tunSubnet);
  return ok;
}

}  // namespace qx::server
