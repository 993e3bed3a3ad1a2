// An engine instance closed while a connection through it is open: the close
// ends that connection and frees the instance's ports, so a new instance
// binds the same addresses at once (the server's switch loop restarts its
// core this way), and the process then ends normally. The Windows build
// under Wine and the Linux build, each as qx_engine_runner with a Linux echo
// server behind a mixed inbound. Run by scripts/test-wine (see e2e_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/net.h"
#include "support/test_support.h"
#include "wine/wine_paths.h"

namespace {

using qx::testing::envOr;
using qx::testing::winBin;
using qx::testing::wine;
using qx::testing::winPath;

namespace fs = std::filesystem;
namespace net = qx::net;
using namespace std::chrono_literals;
using qx::Json;
using qx::testing::Proc;

net::Addr loopback(int port) { return net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port)).value; }

// Echoes every connection until its peer ends it.
class EchoServer {
 public:
  EchoServer() {
    auto l = net::tcpListen(loopback(0));
    if (!l.ok()) return;
    listener_ = std::move(l.value);
    addr_ = listener_.localAddr().value;
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = net::tcpAccept(listener_);
        if (!c.ok()) return;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(std::make_unique<net::Socket>(std::move(c.value)));
        net::Socket* s = conns_.back().get();
        threads_.emplace_back([s] {
          char buf[4096];
          for (;;) {
            auto n = s->recvSome(buf, sizeof buf);
            if (!n.ok() || n.value == 0 || s->sendAll(buf, n.value)) return;
          }
        });
      }
    });
  }
  ~EchoServer() {
    listener_.shutdownBoth();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) c->shutdownBoth();
    for (auto& t : threads_) t.join();
  }
  net::Addr addr() const { return addr_; }

 private:
  net::Socket listener_;
  net::Addr addr_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<net::Socket>> conns_;
  std::vector<std::thread> threads_;
};

// A stream to `to` through the SOCKS5 side of a mixed inbound; an empty
// string on success, otherwise what went wrong.
std::string socksConnect(net::Socket& s, int proxyPort, const net::Addr& to) {
  auto c = net::tcpConnect(loopback(proxyPort), 5000ms);
  if (!c.ok()) return "connect: " + c.err.message();
  s = std::move(c.value);
  (void)s.setRecvTimeout(20s);  // a missing limit only makes a failing test slower
  const uint8_t hello[] = {5, 1, 0};
  uint8_t reply[10];
  if (s.sendAll(hello, sizeof hello) || s.recvExact(reply, 2) || reply[0] != 5 || reply[1] != 0) return "greeting";
  auto ip = to.ipBytes();
  std::vector<uint8_t> req = {5, 1, 0, 1};
  req.insert(req.end(), ip.begin(), ip.end());
  req.push_back(static_cast<uint8_t>(to.port() >> 8));
  req.push_back(static_cast<uint8_t>(to.port() & 0xff));
  if (s.sendAll(req.data(), req.size()) || s.recvExact(reply, 10)) return "request";
  if (reply[1] != 0) return "refused with code " + std::to_string(reply[1]);
  return "";
}

std::string echoOnce(net::Socket& s, const std::string& text) {
  if (auto err = s.sendAll(text.data(), text.size())) return "send: " + err.message();
  std::string got(text.size(), '\0');
  if (auto err = s.recvExact(got.data(), got.size())) return "receive: " + err.message();
  return got;
}

class EngineRestartTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && envOr("QX_WIN_BIN_DIR").empty()) GTEST_SKIP() << "QX_WIN_BIN_DIR names no cross build";
  }
};

TEST_P(EngineRestartTest, ANewInstanceTakesTheSamePortWhileAConnectionIsOpen) {
  const bool underWine = GetParam();
  EchoServer echo;
  ASSERT_NE(echo.addr().port(), 0);
  const std::string dir = qx::testing::tempDir();
  const int mixedPort = qx::testing::freePort();
  auto path = [&](const std::string& name) { return underWine ? winPath(dir + "/" + name) : dir + "/" + name; };
  Json doc = {{"log", {{"level", "info"}, {"output", path("engine.log")}}},
              {"inbounds",
               Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}})},
              {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
              {"route", {{"final", "direct"}}}};
  qx::testing::writeFile(dir + "/doc.json", doc.dump());
  std::unique_ptr<Proc> runner;
  if (underWine)
    runner = std::make_unique<Proc>(wine(), std::vector<std::string>{winBin("qx_engine_runner.exe"), path("doc.json"),
                                                                     path("stop"), path("restart")});
  else
    runner = std::make_unique<Proc>(qx::testing::binPath("qx_engine_runner"),
                                    std::vector<std::string>{path("doc.json"), path("stop"), path("restart")});
  auto log = [&] { return runner->output() + qx::testing::readFile(dir + "/engine.log"); };
  ASSERT_TRUE(runner->waitFor("ready", 90s)) << log();

  // A connection through the instance, idle: its threads wait in receives.
  net::Socket held;
  ASSERT_EQ(socksConnect(held, mixedPort, echo.addr()), "") << log();
  ASSERT_EQ(echoOnce(held, "before the restart"), "before the restart") << log();

  qx::testing::writeFile(dir + "/restart", "");
  ASSERT_TRUE(runner->waitFor("restarted", 60s)) << log();
  EXPECT_EQ(log().find("still busy"), std::string::npos) << "every connection thread ended at the close: " << log();
  // The close ended the held connection: no timeout, an end or an error.
  char b;
  auto after = held.recvSome(&b, 1);
  EXPECT_FALSE(after.ok() && after.value > 0) << "data after the close";
  EXPECT_FALSE(!after.ok() && net::isTimeoutCode(after.err.code())) << "the connection outlived its instance";
  held.close();

  // The new instance serves on the same port.
  net::Socket fresh;
  ASSERT_EQ(socksConnect(fresh, mixedPort, echo.addr()), "") << log();
  EXPECT_EQ(echoOnce(fresh, "after the restart"), "after the restart") << log();

  // And the process ends normally while the connection is still open.
  qx::testing::writeFile(dir + "/stop", "");
  EXPECT_EQ(runner->waitExit(60s), 0) << log();
  EXPECT_NE(runner->output().find("closed"), std::string::npos) << log();
  fresh.close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Builds, EngineRestartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Windows") : std::string("Linux"); });

}  // namespace
