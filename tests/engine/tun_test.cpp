// The tun inbound creates its adapter where the system allows, with its
// address and MTU, and removes it at close. Nothing is routed into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "engine_fixture.h"
#include "platform/platform.h"
#include "platform/tun.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

std::optional<platform::Adapter> findAdapter(const std::string& name) {
  for (const auto& a : platform::listAdapters())
    if (a.name == name) return a;
  return std::nullopt;
}

// Why adapters cannot be made here, or "" when they can.
std::string tunUnavailable() {
  if (::access("/dev/net/tun", F_OK) != 0) return "/dev/net/tun does not exist here";
  auto probe = platform::createTun("qxprobe" + std::to_string(::getpid() % 10000), {}, 0);
  if (!probe.ok()) return "creating a tun adapter is not allowed here: " + probe.err.message();
  return "";
}

TEST(EngineTun, CreatesTheAdapterAndRemovesItAtClose) {
  if (auto why = tunUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = "qxtun" + std::to_string(::getpid() % 100000);
  const std::string log = qx::testing::tempDir() + "/core.log";
  Json doc = {
      {"log", {{"level", "info"}, {"output", log}}},
      {"inbounds", Json::array({{{"type", "tun"}, {"tag", "ga-tun"}, {"interface_name", name},
                                  {"address", {"172.31.254.1/30"}}, {"mtu", 1400}}})},
  };
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  auto up = findAdapter(name);
  ASSERT_TRUE(up.has_value()) << "the platform layer finds the adapter";
  EXPECT_TRUE(up->up);
  EXPECT_EQ(up->ipv4, std::vector<std::string>{"172.31.254.1"});
  std::ifstream mtu("/sys/class/net/" + name + "/mtu");
  int value = 0;
  mtu >> value;
  EXPECT_EQ(value, 1400);
  EXPECT_NE(qx::testing::readFile(log).find("carrying its packets into the router is a later step"), std::string::npos);

  eng->inst->close();
  EXPECT_FALSE(findAdapter(name).has_value()) << "removed at close";
}

TEST(EngineTun, AnAdapterThatCannotBeMadeIsReportedAndTheRestRuns) {
  const std::string log = qx::testing::tempDir() + "/core.log";
  Json doc = {
      {"log", {{"level", "info"}, {"output", log}}},
      {"inbounds", Json::array({{{"type", "tun"}, {"tag", "ga-tun"}, {"interface_name", std::string(40, 'x')}},
                                {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
  };
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  EXPECT_TRUE(eng->inst->alive());
  EXPECT_NE(qx::testing::readFile(log).find("inbound/tun[ga-tun]: tun: bad interface name"), std::string::npos)
      << qx::testing::readFile(log);
  EXPECT_TRUE(eng->mixed.valid());
}

TEST(EngineTun, OnlyIPv4PrefixesAreAccepted) {
  if (auto why = tunUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto dev = platform::createTun("qxv6" + std::to_string(::getpid() % 100000), {"fd00::1/64"}, 0);
  ASSERT_FALSE(dev.ok());
  EXPECT_NE(dev.err.message().find("IPv6 is not supported yet"), std::string::npos) << dev.err.message();
}

}  // namespace
}  // namespace qx::engine::testing
