// The relay program and its fault options, driven by the client library.
#include <gtest/gtest.h>

#include <regex>

#include "kq1/fixtures.h"
#include "kq1/mux.h"
#include "kq1relay/relay.h"
#include "support/test_support.h"

namespace qx::kq1relay {
namespace {

using kq1::Bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Bytes kPsk{'r', 'e', 'l', 'a', 'y'};

std::unique_ptr<Relay> start(RelayOptions o) {
  o.psk = kPsk;
  auto r = Relay::start(o);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return std::move(r.value);
}

TEST(RelayFaults, NoMuxMakesOpensTimeOut) {
  RelayOptions o;
  o.noMux = true;
  auto relay = start(o);
  kq1::testing::TcpEcho echo;
  auto m = kq1::DialMux(relay->address(), kPsk, {milliseconds(300), std::chrono::hours(1), seconds(3)});
  ASSERT_TRUE(m.ok());
  auto s = m.value->Open(echo.addr());
  EXPECT_TRUE(errorIs(s.err, kq1::ErrMuxTimeout)) << s.err.message();
}

TEST(RelayFaults, RefusedTargetAndUnreachableTarget) {
  RelayOptions o;
  kq1::testing::TcpEcho echo;
  o.refuse = {echo.addr()};
  auto relay = start(o);
  auto m = kq1::DialMux(relay->address(), kPsk);
  ASSERT_TRUE(m.ok());
  auto s = m.value->Open(echo.addr());
  EXPECT_EQ(s.err.message(), "kq1: mux 远端拨 " + echo.addr() + " 失败");
  // A port nobody listens on is refused by the system.
  auto closedPort = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  std::string addr = closedPort.value.localAddr().value.toString();
  closedPort.value.close();
  EXPECT_EQ(m.value->Open(addr).err.message(), "kq1: mux 远端拨 " + addr + " 失败");
  EXPECT_EQ(relay->counters().refused.load(), 1u);
}

TEST(RelayFaults, DroppedPingsKillTheMux) {
  RelayOptions o;
  o.dropPings = true;
  auto relay = start(o);
  auto m = kq1::DialMux(relay->address(), kPsk, {milliseconds(300), milliseconds(50), milliseconds(50)});
  ASSERT_TRUE(m.ok());
  for (int i = 0; i < 100 && !m.value->Dead(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(m.value->Dead());
  EXPECT_EQ(relay->counters().pingsAnswered.load(), 0u);
}

TEST(RelayFaults, OutgoingLossIsRecovered) {
  RelayOptions o;
  o.loss = 0.2;
  o.seed = 3;
  auto relay = start(o);
  kq1::testing::TcpEcho echo;
  auto m = kq1::DialMux(relay->address(), kPsk);
  ASSERT_TRUE(m.ok());
  auto s = m.value->Open(echo.addr());
  ASSERT_TRUE(s.ok()) << s.err.message();
  std::string sent, got;
  for (int i = 0; i < 200; ++i) {
    std::string piece = "chunk-" + std::to_string(i) + ";";
    sent += piece;
    ASSERT_TRUE(s.value->Send(Bytes(piece.begin(), piece.end())).ok());
  }
  Bytes chunk;
  while (got.size() < sent.size() && s.value->Recv().popFor(seconds(10), &chunk) == kq1::Chan<Bytes>::Status::Item)
    got.append(chunk.begin(), chunk.end());
  EXPECT_EQ(got, sent);
  EXPECT_GT(relay->counters().lostOut.load(), 0u);
}

TEST(RelayProgram, ServesClientsAndRejectsBadArguments) {
  ::qx::testing::Proc relay(::qx::testing::binPath("kq1relay"), {"-psk", "relay", "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.waitFor("tcp=")) << relay.output();
  std::smatch mt;
  std::string out = relay.output();
  ASSERT_TRUE(std::regex_search(out, mt, std::regex("udp=(\\S+) tcp=(\\S+)")));
  EXPECT_EQ(mt[1].str(), mt[2].str()) << "one port for both transports";
  kq1::testing::TcpEcho echo;
  for (auto dial : {kq1::DialUDP, kq1::DialTCP}) {
    auto c = dial(mt[1].str(), kPsk);
    ASSERT_TRUE(c.ok()) << c.err.message();
    auto m = kq1::Mux::start(c.value);
    auto s = m->Open(echo.addr());
    ASSERT_TRUE(s.ok()) << s.err.message();
    ASSERT_TRUE(s.value->Send(Bytes{'o', 'k'}).ok());
    Bytes got;
    ASSERT_EQ(s.value->Recv().popFor(seconds(5), &got), kq1::Chan<Bytes>::Status::Item);
    EXPECT_EQ(got, (Bytes{'o', 'k'}));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-psk", "k", "-loss", "1.5"}, {"-psk", "k", "-listen", "nonsense"}}) {
    auto bad = ::qx::testing::runProgram(::qx::testing::binPath("kq1relay"), args);
    EXPECT_NE(bad.status, 0) << bad.output;
  }
}

}  // namespace
}  // namespace qx::kq1relay
