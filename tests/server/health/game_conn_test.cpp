// The game connection log: open and close events from samples of the core's
// connection list, the bounded buffer, generations and time stamps.
#include <cstdlib>
#include <ctime>

#include "health_test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::healthtest;
using qx::testing::coreConnection;

namespace {

// Event stamps are written in local time, so the tests run under a fixed UTC zone and the previous
// TZ is put back afterwards.
class GameConnTest : public HealthTest {
 protected:
  void SetUp() override {
    HealthTest::SetUp();
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    savedTZ = std::getenv("TZ") ? std::getenv("TZ") : "";
    // Kept apart from savedTZ because an empty TZ and an unset one both save as "", yet have to be
    // restored differently.
    hadTZ = std::getenv("TZ") != nullptr;
    setTZ("UTC0");
  }
  void TearDown() override {
    if (hadTZ) setenv("TZ", savedTZ.c_str(), 1);
    else unsetenv("TZ");
    // Changing the variable is not enough; tzset() makes the C library take up the restored zone.
    tzset();
    HealthTest::TearDown();
  }
  static void setTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string savedTZ;
  bool hadTZ = false;
};

TEST(GameConnTime, ParsesRFC3339) {
  using namespace std::chrono;
  auto base = sys_days(year{2024} / 5 / 1) + hours(10);
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", base},
      {"2024-05-01T10:00:00.250Z", base + milliseconds(250)},
      {"2024-05-01T18:00:00.5+08:00", base + milliseconds(500)},
      {"2024-05-01t09:30:00-00:30", base},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00+0800", std::nullopt},
      {"2024-05-01T10:00:00Zjunk", std::nullopt},
      {"yesterday", std::nullopt},
      // Years the clock cannot hold are refused rather than wrapped.
      {"2199-12-31T23:59:59Z", sys_days(year{2199} / 12 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"2824-05-01T10:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, time_point_cast<system_clock::duration>(*c.want)) << c.text;
    }
  }
}

// Fractions are cut off, not rounded: 10:00:00.900 is written as 10:00:00.
TEST_F(GameConnTest, LocalStampsUseZForUTCAndTheOffsetOtherwise) {
  using namespace std::chrono;
  auto t = time_point_cast<system_clock::duration>(sys_days(year{2024} / 5 / 1) + hours(10) + milliseconds(900));
  EXPECT_EQ(localRFC3339(t), "2024-05-01T10:00:00Z");
  // POSIX zone strings count westwards, so CST-8 means eight hours ahead of UTC and 10:00 becomes
  // 18:00+08:00.
  setTZ("CST-8");
  EXPECT_EQ(localRFC3339(t), "2024-05-01T18:00:00+08:00");
  setTZ("UTC0");
}

TEST_F(GameConnTest, OpenThenCloseFromTheLastSampleThatSawIt) {
  auto start = parseRFC3339("2024-05-01T10:00:00.250Z").value();
  clock.advance(start - clock.wallNow() + std::chrono::seconds(10));  // wall time: 10 s after the start
  core.setConnections(Json::array({coreConnection("a", "27015", {"game", "hy2-ep"}, 10, 20),
                                   coreConnection("web", "443", {"direct"}, 1, 1)}));
  auto first = health->gameConns.gameConnSample();
  ASSERT_EQ(first.opened.size(), 1u);
  EXPECT_TRUE(first.closed.empty());
  EXPECT_EQ(first.opened[0], (gameConnEvent{"2024-05-01T10:00:10Z", "open", "27015", "", "203.0.113.7", "game>hy2-ep",
                                            "port=27015 => hy2-ep", 0, 0, 0}));

  core.setConnections(Json::array({coreConnection("a", "27015", {"game", "hy2-ep"}, 300, 4000)}));
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(health->gameConns.gameConnSample().opened.empty());

  core.setConnections(Json::array());
  clock.advance(std::chrono::seconds(5));
  health->gameConns.gameConnTick();
  auto events = health->gameConns.gameConnEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (gameConnEvent{"2024-05-01T10:00:20Z", "close", "27015", "172.19.0.1:50000", "203.0.113.7",
                                      "game>hy2-ep", "port=27015 => hy2-ep", 300, 4000, 20}));
  EXPECT_EQ(events[1].Event, "open");
  EXPECT_TRUE(log.has("[GAME] 连接断开 27015 -> 203.0.113.7 链=game>hy2-ep 规则=port=27015 => hy2-ep 存活=20s 收=4000 发=300"))
      << log.all();
  EXPECT_EQ(marshalJSON(health->gameConns.gameConnEventsJSON()[1]),
            R"({"at":"2024-05-01T10:00:10Z","chain":"game\u003ehy2-ep","dest":"203.0.113.7","down":0,"event":"open","port":"27015","rule":"port=27015 =\u003e hy2-ep","up":0})");
  EXPECT_EQ(health->gameConns.gameConnEventsJSON()[0]["secs"], 20);
}

TEST_F(GameConnTest, UnparsableStartClosesWithoutLifetime) {
  core.setConnections(Json::array({coreConnection("a", "6112", {"direct"}, 1, 2, "not a time")}));
  health->gameConns.gameConnTick();
  EXPECT_TRUE(log.has("[GAME] 连接建立 6112 -> 203.0.113.7 链=direct 规则=port=27015 => hy2-ep")) << log.all();
  core.setConnections(Json::array());
  auto closed = health->gameConns.gameConnSample().closed;
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Secs, 0);
  EXPECT_FALSE(gameConnEventJSON(closed[0]).contains("secs"));
}

TEST_F(GameConnTest, EventsOfOneSampleAreOrderedByPortOpenedBeforeClosed) {
  core.setConnections(Json::array({coreConnection("1", "6113", {"d"}), coreConnection("2", "28890", {"d"})}));
  health->gameConns.gameConnSample();
  core.setConnections(Json::array({coreConnection("3", "3724", {"d"}), coreConnection("4", "27015", {"d"})}));
  auto c = health->gameConns.gameConnSample();
  ASSERT_EQ(c.opened.size(), 2u);
  ASSERT_EQ(c.closed.size(), 2u);
  EXPECT_EQ(c.opened[0].Port, "27015");
  EXPECT_EQ(c.opened[1].Port, "3724");
  EXPECT_EQ(c.closed[0].Port, "28890");
  EXPECT_EQ(c.closed[1].Port, "6113");
  // Newest first: the closes of the second sample lead.
  auto events = health->gameConns.gameConnEvents();
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(e.Event + " " + e.Port);
  EXPECT_EQ(order, (std::vector<std::string>{"close 6113", "close 28890", "open 3724", "open 27015", "open 6113",
                                             "open 28890"}));
}

TEST_F(GameConnTest, BufferKeepsTheNewest200) {
  EXPECT_EQ(health->gameConns.gameConnEventsJSON(), Json::array());
  for (int i = 0; i < 201; ++i) {
    core.setConnections(Json::array({coreConnection("c" + std::to_string(i), "27015", {"d"}, i)}));
    health->gameConns.gameConnSample();  // opens c<i>, closes c<i-1>
  }
  auto events = health->gameConns.gameConnEvents();
  ASSERT_EQ(events.size(), 200u);  // 201 opens and 200 closes were made
  EXPECT_EQ(events.front().Event, "close");
  EXPECT_EQ(events.front().Up, 199);
  EXPECT_EQ(events[1].Event, "open");
}

TEST_F(GameConnTest, NewGenerationForgetsTheLiveSetWithoutCloses) {
  core.setConnections(Json::array({coreConnection("a", "27015", {"d"}), coreConnection("b", "3724", {"d"})}));
  health->gameConns.gameConnSample();
  int gen = health->gameConns.gameConnGen();
  health->gameConns.gameConnNewGeneration();
  EXPECT_EQ(health->gameConns.gameConnGen(), gen + 1);
  EXPECT_TRUE(log.has("[GAME] 内核已重建, 连接记录重新起算 (第 " + std::to_string(gen + 1) + " 代)")) << log.all();
  EXPECT_EQ(health->gameConns.gameConnEvents().size(), 2u) << "the buffer is kept";

  core.setConnections(Json::array({coreConnection("c", "27015", {"d"})}));
  auto c = health->gameConns.gameConnSample();
  EXPECT_EQ(c.opened.size(), 1u);
  EXPECT_TRUE(c.closed.empty());
}

TEST_F(GameConnTest, FailingSamplesKeepTheLiveSetUntilTheCoreAnswersAgain) {
  core.setConnections(Json::array({coreConnection("a", "27015", {"d"}), coreConnection("b", "3724", {"d"})}));
  health->gameConns.gameConnSample();
  for (auto reply : {qx::testing::FakeCoreAPI::Reply{500, "{}"}, qx::testing::FakeCoreAPI::Reply{200, "{"}}) {
    core.setConnectionsReply(reply);
    auto c = health->gameConns.gameConnSample();
    EXPECT_TRUE(c.opened.empty());
    EXPECT_TRUE(c.closed.empty());
  }
  core.setConnections(Json::array({coreConnection("b", "3724", {"d"})}));
  auto c = health->gameConns.gameConnSample();
  ASSERT_EQ(c.closed.size(), 1u);
  EXPECT_EQ(c.closed[0].Port, "27015");
  EXPECT_TRUE(c.opened.empty());
}

TEST_F(GameConnTest, TwoLogsKeepTheirOwnLiveSetEventsAndGenerations) {
  core.setConnections(Json::array({coreConnection("a", "27015", {"hy2-ep"})}));
  GameConnLog mine(clock, coreAPI), other(clock, coreAPI);
  EXPECT_EQ(mine.gameConnSample().opened.size(), 1u);
  EXPECT_TRUE(mine.gameConnSample().opened.empty()) << "already live in this log";
  EXPECT_TRUE(other.gameConnEvents().empty());
  EXPECT_EQ(other.gameConnSample().opened.size(), 1u) << "new to the other log";

  mine.gameConnNewGeneration();
  EXPECT_EQ(mine.gameConnGen(), 1);
  EXPECT_EQ(other.gameConnGen(), 0);
  EXPECT_TRUE(other.gameConnSample().opened.empty()) << "the other live set was kept";
  EXPECT_EQ(mine.gameConnSample().opened.size(), 1u) << "a new generation sees it open again";
  EXPECT_EQ(mine.gameConnEvents().size(), 2u);
  EXPECT_EQ(other.gameConnEvents().size(), 1u);
}

}  // namespace
