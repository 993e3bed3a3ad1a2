/*
 * Exercises the worker threads that run the engine's tasks and the interrupter that wakes blocked
 * operations. The ThreadGroup tests spawn tasks, wait for the group to become idle and compare
 * thread ids or exit counts to see which threads did the work. The Interrupter tests register
 * sockets or callbacks, interrupt them all and check who was woken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine/runtime/interrupter.h"
#include "engine/runtime/thread_group.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, CountsTasksAndReusesIdleWorkers) {
  ThreadGroup g;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as are both id sets.
  bool release = false;
  std::set<std::thread::id> ids;
  // Each task blocks until released, so no worker can take a second one and three distinct threads
  // are needed. Waiting on cv gives up mu, which lets the next task record its id.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn([&] {
      std::unique_lock<std::mutex> l(mu);
      ids.insert(std::this_thread::get_id());
      cv.wait(l, [&] { return release; });
    }));
  EXPECT_EQ(g.active(), 3u);
  EXPECT_FALSE(g.waitIdle(50ms)) << "tasks still blocked";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(g.waitIdle(5s));
  EXPECT_EQ(g.active(), 0u);
  EXPECT_EQ(ids.size(), 3u);

  // Finished workers take the next tasks instead of new threads.
  std::set<std::thread::id> later;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(g.spawn([&] {
      std::lock_guard<std::mutex> l(mu);
      later.insert(std::this_thread::get_id());
    }));
    // Waiting after every spawn leaves a worker idle for the next task; without it, a new thread
    // could be legitimate.
    ASSERT_TRUE(g.waitIdle(5s));
  }
  for (auto id : later) EXPECT_TRUE(ids.count(id)) << "a task ran on a new thread";
  g.releaseIdle();
}

// An exception leaving a thread's function would end the process through std::terminate.
TEST(ThreadGroup, ATaskThatThrowsIsContained) {
  ThreadGroup g;
  ASSERT_TRUE(g.spawn([] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(g.waitIdle(5s));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.spawn([&] { ran = true; }));
  EXPECT_TRUE(g.waitIdle(5s));
  EXPECT_TRUE(ran);
}

// Counts the worker threads that have gone all the way through their exit
// (thread-local destructors run last, just before the thread ends).
std::atomic<int> workersExited{0};
struct ExitMark {
  bool armed = false;
  ~ExitMark() {
    if (armed) workersExited.fetch_add(1);
  }
};
thread_local ExitMark exitMark;

TEST(ThreadGroup, ReleasingTheIdleWorkersWaitsUntilTheirThreadsHaveEnded) {
  ThreadGroup g;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn([&] {
      // Touching the variable makes this thread construct its own copy, whose destructor then
      // counts the exit.
      exitMark.armed = true;
      started.fetch_add(1);
      while (started.load() < 3) std::this_thread::sleep_for(1ms);  // three threads, not one reused
    }));
  ASSERT_TRUE(g.waitIdle(5s));
  EXPECT_EQ(workersExited.load(), 0) << "idle workers linger for the next task";
  g.releaseIdle(5s);
  EXPECT_EQ(workersExited.load(), 3) << "a worker thread was still ending after the release";
}

TEST(Interrupter, WakesBlockedSocketsAndRefusesLateOnes) {
  auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(l.ok());
  auto c = net::tcpConnect(l.value.localAddr().value, 1s);
  ASSERT_TRUE(c.ok());
  auto srv = net::tcpAccept(l.value);
  ASSERT_TRUE(srv.ok());

  Interrupter intr;
  auto watch = intr.watch(srv.value);
  std::atomic<bool> woke{false};
  std::thread reader([&] {
    char b;
    auto n = srv.value.recvSome(&b, 1);  // nothing is ever sent
    // Both an error and an end of stream count as being woken.
    woke = !n.ok() || n.value == 0;
  });
  std::this_thread::sleep_for(50ms);
  intr.interruptAll();
  reader.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(intr.interrupted());

  bool called = false;
  auto late = intr.watch([&] { called = true; });
  EXPECT_TRUE(called) << "registering after the interruption wakes at once";
}

// The first watch is destroyed before the interruption and must stay silent. The moved one must
// fire once: a count of 0 would mean the move lost it.
TEST(Interrupter, ReleasedWatchesAreLeftAlone) {
  Interrupter intr;
  int calls = 0;
  {
    auto w = intr.watch([&] { ++calls; });
  }
  auto kept = intr.watch([&] { ++calls; });
  Interrupter::Watch moved = std::move(kept);
  intr.interruptAll();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qx::engine
