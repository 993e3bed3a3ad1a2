// The relay program and its fault options, driven by the client library.
#include <gtest/gtest.h>

#include <regex>

#include "kq1/fixtures.h"
#include "kq1/mux.h"
#include "kq1relay/relay.h"
#include "lossylink/link.h"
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

TEST(RelayStrict, CarriesStreamsBothWaysUnderLoss) {
  // A relay that sends and acknowledges only as the protocol's definition
  // says (no copies, an ack per frame, the plain repair rules), as a relay
  // deployed elsewhere may: the client's own ways (copies, shared acks,
  // urgent messages) must work with it in both directions, here through a
  // link that loses 2% each way.
  RelayOptions o;
  o.strict = true;
  auto relay = start(o);
  lossylink::LinkConfig lc;
  lc.server = relay->address();
  lc.up.loss = lc.down.loss = 0.02;
  lc.up.delay = lc.down.delay = milliseconds(2);
  lc.up.seed = 5;
  lc.down.seed = 6;
  auto link = lossylink::Link::start(lc);
  ASSERT_TRUE(link.ok()) << link.err.message();
  auto m = kq1::DialMux(link.value->listenAddr().toString(), kPsk);
  ASSERT_TRUE(m.ok()) << m.err.message();

  // Up and back down again: an echoed stream.
  kq1::testing::TcpEcho echo;
  auto up = m.value->Open(echo.addr());
  ASSERT_TRUE(up.ok()) << up.err.message();
  const uint64_t upBytes = 1 << 20;
  std::thread sender([&] {
    Bytes piece(1200);
    for (uint64_t off = 0; off < upBytes; off += piece.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), upBytes - off));
      for (size_t k = 0; k < n; ++k) piece[k] = kq1::testing::sourceByte(off + k);
      ASSERT_TRUE(up.value->Send(kq1::ByteView(piece.data(), n)).ok());
    }
  });
  kq1::testing::SourceCheck back;
  Bytes chunk;
  while (back.got < upBytes && up.value->Recv().popFor(seconds(20), &chunk) == kq1::Chan<Bytes>::Status::Item)
    back.add(chunk.data(), chunk.size());
  sender.join();
  EXPECT_EQ(back.got, upBytes);
  EXPECT_EQ(back.firstBad, UINT64_MAX);

  // Down: a download.
  const uint64_t downBytes = 4 << 20;
  kq1::testing::TcpSource source(downBytes);
  auto down = m.value->Open(source.addr());
  ASSERT_TRUE(down.ok()) << down.err.message();
  kq1::testing::SourceCheck got;
  while (got.got < downBytes && down.value->Recv().popFor(seconds(20), &chunk) == kq1::Chan<Bytes>::Status::Item)
    got.add(chunk.data(), chunk.size());
  EXPECT_EQ(got.got, downBytes);
  EXPECT_EQ(got.firstBad, UINT64_MAX);

  EXPECT_FALSE(m.value->Dead());
  auto st = m.value->client().endpoint().stats();
  EXPECT_GT(link.value->downCounters().lost, 0u);
  EXPECT_GT(st.OooRel, 0u) << "the relay's losses were repaired";
  EXPECT_EQ(st.GaveUp, 0u);
}

TEST(RelayProgram, ServesClientsAndRejectsBadArguments) {
  ::qx::testing::Proc relay(::qx::testing::binPath("kq1relay"), {"-psk", "relay", "-listen", "127.0.0.1:0", "-strict"});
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
