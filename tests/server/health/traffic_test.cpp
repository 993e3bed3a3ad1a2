// The core's connection list as traffic evidence and as the game traffic
// summary, and the decoding of that list.
#include "health_test_support.h"
#include "server/health/core_api.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::healthtest;
using qx::testing::coreConnection;

namespace {

// Covers the decoding of the core's connection list and the two readings made from it.
// channelTrafficOK asks whether any live connection passes through a tag, and gameFlowFor sums up
// only those on game ports, split into tunnel and direct. Both rely on chainsHit to match a tag
// and report nothing when the request or the decoding fails. refreshGameFlow keeps one summary
// together with its tag for cachedGameFlow.
class TrafficTest : public HealthTest {};

// A tag matches as a substring of an entry, so "my-hy2-ep-2" hits "hy2-ep". The reverse does not
// hold: the shorter "hy2" is no hit.
TEST(ChainsHit, SomeEntryContainsTheTag) {
  EXPECT_TRUE(chainsHit({"rule-x", "hy2-ep"}, "hy2-ep"));
  EXPECT_TRUE(chainsHit({"my-hy2-ep-2"}, "hy2-ep"));
  EXPECT_FALSE(chainsHit({"hy2"}, "hy2-ep"));
  EXPECT_FALSE(chainsHit({}, "direct"));
}

TEST(CoreConnections, DecodingIsStrictAboutTypes) {
  struct Case {
    const char* body;
    bool ok;
    size_t count;
  } cases[] = {
      {R"({"connections": []})", true, 0},
      {R"({"connections": null})", true, 0},
      {R"({})", true, 0},
      {R"({"connections": [{"id": "a", "chains": ["x"], "upload": 1, "download": 2, "metadata": {"destinationPort": "1"}}]})",
       true, 1},
      {R"({"connections": {}})", false, 0},
      {R"({"connections": [5]})", false, 0},
      {R"({"connections": [{"upload": "1"}]})", false, 0},
      {R"({"connections": [{"upload": 1.5}]})", false, 0},
      {R"({"connections": [{"chains": "x"}]})", false, 0},
      {R"({"connections": [{"chains": [1]}]})", false, 0},
      {R"({"connections": [{"metadata": {"destinationPort": 27015}}]})", false, 0},
      {R"([])", false, 0},
      {R"({"connections": [)", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parseCoreConnections(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (got) {
      EXPECT_EQ(got->size(), c.count) << c.body;
    }
  }
}

TEST_F(TrafficTest, TrafficSeenThroughAnyLiveConnectionOfTheTag) {
  core.setConnections(Json::array({coreConnection("1", "443", {"direct"}), coreConnection("2", "8080", {"hy2-ep"}),
                                   Json{{"id", "3"}}}));
  EXPECT_EQ(channelTrafficOK("hy2-ep"), std::make_pair(true, 2LL)) << "all live connections count, not only games";
  // The count is the same for a tag without traffic: it covers the connections that have a chain
  // list, and the third has none.
  EXPECT_EQ(channelTrafficOK("wg-ep"), std::make_pair(false, 2LL));

  // A 500 is a failure even though its body would decode, and both failures give a count of 0
  // rather than an earlier one.
  for (auto reply : {qx::testing::FakeCoreAPI::Reply{500, R"({"connections": []})"},
                     qx::testing::FakeCoreAPI::Reply{200, "not json"}}) {
    core.setConnectionsReply(reply);
    EXPECT_EQ(channelTrafficOK("hy2-ep"), std::make_pair(false, 0LL)) << reply.status;
  }
}

TEST_F(TrafficTest, GameFlowCountsGamePortsBySplitAndKeepsTwoSamples) {
  core.setConnections(Json::array({
      coreConnection("1", "27015", {"hy2-ep"}, 100, 1000),
      coreConnection("2", "443", {"hy2-ep"}, 5, 5),
      coreConnection("3", "3724", {"rule", "direct"}, 7, 7),
      coreConnection("4", "28890", {"x", "hy2-ep"}, 1, 2),
  }));
  auto f = gameFlowFor(coreAPI, "hy2-ep");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (gameFlow{3, 2, 1, 1103, {"27015 via hy2-ep", "3724 via rule>direct"}}));
  EXPECT_EQ(marshalJSON(gameFlowJSON(*f)),
            R"({"bytes":1103,"direct_conns":1,"game_conns":3,"sample":["27015 via hy2-ep","3724 via rule\u003edirect"],"tunnel_conns":2})");
  EXPECT_EQ(marshalJSON(gameFlowJSON(gameFlow{})), R"({"bytes":0,"direct_conns":0,"game_conns":0,"tunnel_conns":0})");

  // Every listed game port counts; 443 and 8080 do not.
  for (const char* p :
       {"1119", "3724", "6112", "6113", "6114", "27000", "27015", "27020", "27036", "27050", "28890", "28891", "28892"})
    EXPECT_TRUE(isGamePort(p)) << p;
  for (const char* p : {"443", "8080", "27016", ""}) EXPECT_FALSE(isGamePort(p)) << p;
}

TEST_F(TrafficTest, CachedFlowAnswersOnlyForTheRefreshedTag) {
  core.setConnections(Json::array({coreConnection("1", "27015", {"hy2-ep"}, 1, 1)}));
  EXPECT_FALSE(health->gameFlow.cachedGameFlow("hy2-ep").has_value());
  health->gameFlow.refreshGameFlow("hy2-ep");
  ASSERT_TRUE(health->gameFlow.cachedGameFlow("hy2-ep").has_value());
  EXPECT_EQ(health->gameFlow.cachedGameFlow("hy2-ep")->TunnelConns, 1);
  EXPECT_FALSE(health->gameFlow.cachedGameFlow("wg-ep").has_value());

  // A failed request stores "none" for the tag.
  core.setConnectionsReply({503, ""});
  health->gameFlow.refreshGameFlow("hy2-ep");
  EXPECT_FALSE(health->gameFlow.cachedGameFlow("hy2-ep").has_value());
}

TEST_F(TrafficTest, HugeByteCountersDoNotWrap) {
  core.setConnections(Json::array({coreConnection("1", "27015", {"hy2-ep"}, INT64_MAX, INT64_MAX),
                                   coreConnection("2", "27015", {"hy2-ep"}, 10, 10)}));
  auto f = gameFlowFor(coreAPI, "hy2-ep");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Bytes, INT64_MAX);
}

TEST_F(TrafficTest, TwoCachesKeepTheirOwnSummary) {
  core.setConnections(Json::array({coreConnection("g", "27015", {"hy2-ep"}, 1, 2)}));
  GameFlowCache mine(coreAPI), other(coreAPI);
  mine.refreshGameFlow("hy2-ep");
  ASSERT_TRUE(mine.cachedGameFlow("hy2-ep").has_value());
  EXPECT_EQ(mine.cachedGameFlow("hy2-ep")->TunnelConns, 1);
  EXPECT_FALSE(other.cachedGameFlow("hy2-ep").has_value());

  other.refreshGameFlow("wg-ep");
  EXPECT_EQ(other.cachedGameFlow("wg-ep")->DirectConns, 1);
  EXPECT_FALSE(mine.cachedGameFlow("wg-ep").has_value()) << "still the summary made for hy2-ep";
  EXPECT_TRUE(mine.cachedGameFlow("hy2-ep").has_value());
}

}  // namespace
