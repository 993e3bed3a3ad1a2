// Connections waiting on their client, bounded: the one waiting longest gives
// way to a newcomer.
#include "common/waiting_connections.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/net.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// The cut-off a connection on s gives: a shutdown, which its reads see at once.
std::function<void()> shutdownOf(net::Socket& s) {
  return [&s] { s.shutdownBoth(); };
}

// A connection's end as its peer sees it after its place was taken away.
bool peerSeesEnd(net::Socket& peer) {
  EXPECT_FALSE(peer.setRecvTimeout(5s));
  char b;
  auto n = peer.recvSome(&b, 1);
  return n.ok() && n.value == 0;
}

TEST(WaitingConnections, TheOldestIsCutOffWhenEveryPlaceIsTaken) {
  WaitingConnections h(2);
  std::vector<std::pair<net::Socket, net::Socket>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::move(net::socketPair(false).value));
  auto first = h.enter(shutdownOf(conns[0].first));
  auto second = h.enter(shutdownOf(conns[1].first));
  EXPECT_EQ(h.size(), 2u);
  {
    // A third arrives: the first (the oldest) is cut off, the second stays.
    auto third = h.enter(shutdownOf(conns[2].first));
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.evicted(), 1u);
    EXPECT_TRUE(peerSeesEnd(conns[0].second));
    char b = 'x';
    ASSERT_FALSE(conns[1].second.sendAll(&b, 1)) << "the second is still open";
    EXPECT_TRUE(conns[1].first.recvSome(&b, 1).ok());
  }
  // The third stopped waiting: its place is free again, and the cut
  // one's release changes nothing.
  EXPECT_EQ(h.size(), 1u);
  first.release();
  EXPECT_EQ(h.size(), 1u);
  auto fourth = h.enter(shutdownOf(conns[3].first));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.evicted(), 1u) << "room was free: nobody cut off";
  second.release();
  fourth.release();
  EXPECT_EQ(h.size(), 0u);
}

TEST(WaitingConnections, CuttingOffTheOldestForANewcomerElsewhere) {
  WaitingConnections h(8);
  EXPECT_FALSE(h.cutOldest()) << "nobody waits";
  std::vector<std::pair<net::Socket, net::Socket>> conns;
  for (int i = 0; i < 2; ++i) conns.push_back(std::move(net::socketPair(false).value));
  auto first = h.enter(shutdownOf(conns[0].first));
  auto second = h.enter(shutdownOf(conns[1].first));
  EXPECT_TRUE(h.cutOldest());
  EXPECT_TRUE(peerSeesEnd(conns[0].second));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.evicted(), 1u);
  second.release();
  EXPECT_FALSE(h.cutOldest()) << "the only other one stopped waiting";
  EXPECT_EQ(h.evicted(), 1u);
}

}  // namespace
}  // namespace qx
