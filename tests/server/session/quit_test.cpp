// The quit request arriving while other work is in flight: in this process
// with the session's operations, and in the real program.
#include <gtest/gtest.h>

#include <atomic>

#include "session_fixture.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;
using namespace qx::testing;

namespace {

// A stand-in wg that records its runs and takes a second over its version,
// so a repair is still running when the quit comes.
void slowWg(const std::string& dir, const std::string& calls) {
  // The script appends its arguments before it sleeps, so a test that finds "--version" in the
  // file knows the tool has just been started. The final exit 0 is needed because for other
  // arguments the bracket test fails, and that would otherwise become the script's status.
  writeFile(dir + "/bin/wg",
            "#!/bin/sh\necho \"$*\" >> '" + calls +
                "'\n"
                "[ \"$1\" = --version ] && sleep 1\nexit 0\n",
            true);
}

// Polls every 10 ms on the calling thread. The condition is tested before the deadline, so one
// that is already true succeeds even with a zero limit, and a slow condition can run past the
// limit.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const Json quitting = Json::parse(R"({"success": true, "message": "服务器退出中"})");

}  // namespace

TEST_F(SessionTest, QuitWhileAStartARebuildAndARepairRunEndsTheServingAfterThem) {
  const std::string calls = dir + "/wg.calls";
  slowWg(dir, calls);
  controlPlaneWithGames();
  // Gives the services the session's own stop and drops its result. The stop line expected in the
  // log at the end depends on the quit reaching the session.
  services.stopServices = [this] { (void)session->stopServices(); };
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true);
  // The first start has already logged this line, so the wait below is relative: with 1 line
  // before, it ends at 3, one more from the second start and one from the rebuild.
  const size_t startsBefore = log.countContaining("[TOKEN] Worker 节点");

  // Plain objects are enough here: one thread writes each reply, and the test reads them after
  // joining that thread.
  Json startReply, repairReply;
  std::atomic<bool> rebuildDone{false};
  std::vector<std::thread> inFlight;
  inFlight.emplace_back([&] { startReply = post("/api/start", {{"token", testToken}, {"mode", "split"}}); });
  inFlight.emplace_back([&] {
    // Called directly and not over HTTP, so the rebuild is no request the server could wait for.
    // Its result is ignored because the quit may overtake it; what counts is that it returns.
    session->rebuildWithChannel("direct");
    rebuildDone = true;
  });
  inFlight.emplace_back([&] { repairReply = post("/api/repair", Json::object()); });
  // All three have begun: both starts have their node, the repair its tool.
  ASSERT_TRUE(waitUntil([&] { return log.countContaining("[TOKEN] Worker 节点") >= startsBefore + 2; },
                        std::chrono::seconds(20)))
      << log.all();
  ASSERT_TRUE(waitUntil([&] { return readFile(calls).find("--version") != std::string::npos; }, std::chrono::seconds(20)));

  EXPECT_EQ(post("/api/quit", Json::object()), quitting);
  EXPECT_EQ(post("/api/quit", Json::object()), quitting) << "a second quit only replies";
  // The sequence ends by stopping the listener; the serving returns once the
  // requests in flight have their replies.
  serving.join();
  // Read once serving has ended. A set error would mean that the listener failed instead of being
  // closed by the quit.
  EXPECT_FALSE(served) << served.message();
  EXPECT_TRUE(api.quitStarted());
  for (auto& t : inFlight) t.join();
  EXPECT_TRUE(rebuildDone.load());
  // The start may win or lose against the quit, so either outcome is accepted as long as a reply
  // arrived.
  EXPECT_TRUE(startReply.contains("success")) << startReply.dump();
  EXPECT_EQ(repairReply["success"], true) << repairReply.dump();
  EXPECT_EQ(repairReply["message"], "网络已修复");

  // Two quits were sent, yet the exit line may appear once: the second must not begin another
  // shutdown.
  EXPECT_EQ(log.countContaining("[EXIT] 收到 /api/quit, 进程退出"), 1u) << log.all();
  EXPECT_TRUE(log.has("[SB] 收到停止请求(POST /api/stop) -> 停内核")) << "the quit stopped the session";
  // Serving is over and the threads are joined, so no start from this test can add a task between
  // the join and the count.
  tasks.joinAll();
  EXPECT_EQ(tasks.pending(), 0u) << "the start's refreshes are joined";
}

TEST(BackgroundTasks, RunsEachTaskOnItsOwnThreadAndJoinsThemAll) {
  std::atomic<int> ran{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  {
    // Lives in an inner block so that its destructor runs before the last count is read. The tasks
    // hold references to the gate and the counter, which are declared outside and outlive it.
    BackgroundTasks tasks;
    for (int i = 0; i < 3; ++i)
      tasks.run([&] {
        std::unique_lock<std::mutex> l(gateMu);
        gateCv.wait(l, [&] { return open; });
        ++ran;
      });
    // Exact, not a matter of timing: no task can get past the gate while open is false, so three
    // are pending and none has counted.
    EXPECT_EQ(tasks.pending(), 3u);
    EXPECT_EQ(ran.load(), 0) << "the caller does not wait for a task";
    {
      std::lock_guard<std::mutex> l(gateMu);
      // Changed under the mutex the tasks wait with. Otherwise a task could test the old value,
      // miss the notify and sleep for good, and joinAll would hang.
      open = true;
    }
    gateCv.notify_all();
    tasks.joinAll();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(tasks.pending(), 0u);

    // A finished task is joined by the next run; the destructor joins the last.
    tasks.run([&] { ++ran; });
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 4; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past its done mark
    tasks.run([&] { ++ran; });
    // An upper bound, since timing decides the exact number: the new task may still run, and the
    // earlier one still counts if its done mark came late.
    EXPECT_LE(tasks.pending(), 2u);
  }
  // 3 gated tasks, 1 that was waited for and 1 left to the destructor make 5.
  EXPECT_EQ(ran.load(), 5);
}

// One owner's task is held at a closed gate while the other owner joins. That the second joinAll
// returns at all is the main proof: if it waited for the first owner's task, the test would hang,
// because the gate opens later.
TEST(BackgroundTasks, TwoOwnersJoinOnlyTheirOwnTasks) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  BackgroundTasks held, free;
  std::atomic<bool> heldRan{false}, freeRan{false};
  held.run([&] {
    std::unique_lock<std::mutex> l(gateMu);
    gateCv.wait(l, [&] { return open; });
    heldRan = true;
  });
  free.run([&] { freeRan = true; });
  free.joinAll();
  EXPECT_TRUE(freeRan.load());
  EXPECT_FALSE(heldRan.load());
  EXPECT_EQ(held.pending(), 1u);
  {
    std::lock_guard<std::mutex> l(gateMu);
    open = true;
  }
  gateCv.notify_all();
  held.joinAll();
  EXPECT_TRUE(heldRan.load());
}

TEST_F(SessionTest, ProgramQuitWhileAStartAndARepairRunReturnsStatusZero) {
  const std::string calls = dir + "/wg.calls";
  slowWg(dir, calls);
  controlPlaneWithGames();
  fakeNetshReportsAdapter();
  int apiListen = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(apiListen);
  Proc server(binPath("QuarixServer"), {"-root", dir, "-addr", addr}, programEnv());
  ASSERT_TRUE(server.waitFor("监听 " + addr)) << server.output();
  // Hides the fixture's post of the same name and talks to the separate process through curl. An
  // unreadable reply becomes null, which fails the later checks with a message instead of throwing
  // inside a thread.
  auto post = [&](const std::string& path, const Json& body) {
    std::vector<std::string> args{"-s",
                                  "--max-time",
                                  "30",
                                  "-X",
                                  "POST",
                                  "-H",
                                  "Content-Type: application/json",
                                  "-d",
                                  body.dump(),
                                  "http://127.0.0.1:" + std::to_string(apiListen) + path};
    auto parsed = parseJSON(runProgram("curl", args).output);
    return parsed.ok() ? parsed.value : Json(nullptr);
  };
  ASSERT_EQ(post("/api/start", {{"token", testToken}})["success"], true) << server.output();

  Json startReply, repairReply;
  std::thread starting([&] { startReply = post("/api/start", {{"token", testToken}, {"mode", "split"}}); });
  std::thread repairing([&] { repairReply = post("/api/repair", Json::object()); });
  // Waits for the repair alone. The start may be at any stage when the quit comes, which is why
  // its reply is checked for having a result and not for success.
  ASSERT_TRUE(waitUntil([&] { return readFile(calls).find("--version") != std::string::npos; }, std::chrono::seconds(20)));
  EXPECT_EQ(post("/api/quit", Json::object()), quitting);
  EXPECT_EQ(server.waitExit(std::chrono::seconds(20)), 0) << server.output();
  starting.join();
  repairing.join();
  EXPECT_TRUE(startReply.is_object() && startReply.contains("success")) << startReply.dump();
  EXPECT_EQ(repairReply["success"], true) << repairReply.dump() << "the repair in flight had its reply";
  std::string out = server.output();
  size_t exitLine = out.find("[EXIT] 收到 /api/quit, 进程退出");
  ASSERT_NE(exitLine, std::string::npos) << out;
  EXPECT_EQ(out.find("[EXIT]", exitLine + 1), std::string::npos) << out;
  // If the stop line were missing, find would return npos, the largest size_t, and the comparison
  // would fail as well.
  EXPECT_LT(out.find("[SB] 收到停止请求(POST /api/stop) -> 停内核"), exitLine)
      << "the session stops before the last line";
}
