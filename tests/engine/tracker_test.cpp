#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "engine/controlapi/server.h"
#include "engine/track/tracker.h"

namespace qx::engine {
namespace {

ConnInfo info(std::string host, uint16_t port) {
  ConnInfo c;
  c.network = "tcp";
  c.type = "mixed/socks5";
  c.inboundTag = "mixed-in";
  c.sourceIP = "127.0.0.1";
  c.sourcePort = 40001;
  c.destinationIP = "127.0.0.1";
  c.destinationPort = port;
  c.host = std::move(host);
  c.chains = {"direct"};
  c.rule = "final";
  return c;
}

TEST(Tracker, RegistersCountsAndForgets) {
  Tracker t;
  auto a = t.add(info("a.test", 80));
  std::set<std::string> ids;
  {
    auto b = t.add(info("b.test", 27015));
    a.addUpload(10);
    b.addUpload(5);
    b.addDownload(700);
    auto s = t.snapshot();
    ASSERT_EQ(s.connections.size(), 2u);
    EXPECT_EQ(s.uploadTotal, 15u);
    EXPECT_EQ(s.downloadTotal, 700u);
    for (const auto& c : s.connections) {
      ids.insert(c.info.id);
      if (c.info.host == "b.test") {
        EXPECT_EQ(c.upload, 5u);
        EXPECT_EQ(c.download, 700u);
      }
    }
  }
  EXPECT_EQ(ids.size(), 2u);
  auto s = t.snapshot();
  ASSERT_EQ(s.connections.size(), 1u) << "a finished connection leaves the table";
  EXPECT_EQ(s.connections[0].info.host, "a.test");
  EXPECT_EQ(s.downloadTotal, 700u) << "totals keep what finished connections carried";

  Tracked moved = std::move(a);
  EXPECT_EQ(t.size(), 1u) << "moving keeps one registration";
  moved = Tracked();
  EXPECT_EQ(t.size(), 0u);
}

TEST(Tracker, IdsAreRandomUUIDs) {
  Tracker t;
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::vector<Tracked> held;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    held.push_back(t.add(info("x", 1)));
    EXPECT_TRUE(std::regex_match(held.back().id(), uuid)) << held.back().id();
    ids.insert(held.back().id());
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(ControlJSON, Rfc3339InUTC) {
  using namespace std::chrono;
  WallTime t = sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(58) + milliseconds(7);
  EXPECT_EQ(rfc3339(t), "2024-02-29T23:59:58.007Z");
  EXPECT_EQ(rfc3339(WallTime{}), "1970-01-01T00:00:00.000Z");
}

TEST(ControlJSON, ConnectionsReplyShape) {
  TrafficSnapshot s;
  s.uploadTotal = 3;
  s.downloadTotal = 4;
  ConnSnapshot c{info("", 27015), 3, 4};
  c.info.id = "id-1";
  c.info.chains = {"wg-ep"};
  c.info.rule = "network=udp port_range=[27015:27015] => route(wg-ep)";
  c.info.start = WallTime{} + std::chrono::seconds(1);
  s.connections.push_back(c);
  Json j = connectionsJSON(s);
  EXPECT_EQ(j["uploadTotal"], 3);
  EXPECT_EQ(j["downloadTotal"], 4);
  ASSERT_EQ(j["connections"].size(), 1u);
  const Json& x = j["connections"][0];
  EXPECT_EQ(x["id"], "id-1");
  EXPECT_EQ(x["chains"], Json::array({"wg-ep"}));
  EXPECT_EQ(x["rule"], c.info.rule);
  EXPECT_EQ(x["start"], "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(x["upload"], 3);
  EXPECT_EQ(x["download"], 4);
  const Json& m = x["metadata"];
  EXPECT_EQ(m["network"], "tcp");
  EXPECT_EQ(m["sourceIP"], "127.0.0.1");
  EXPECT_EQ(m["sourcePort"], "40001") << "ports are texts";
  EXPECT_EQ(m["destinationIP"], "127.0.0.1");
  EXPECT_EQ(m["destinationPort"], "27015");
  EXPECT_EQ(m["host"], "");
}

}  // namespace
}  // namespace qx::engine
