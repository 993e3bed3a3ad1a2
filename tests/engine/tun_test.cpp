// The tun inbound creates its adapter where the system allows, with its
// addresses and MTU, and removes it at close; an adapter that cannot be made
// fails the start. (Traffic through it: netns/tun_netns_test.cpp.)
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

// Looks the name up in a fresh adapter listing on each call, by exact match, so the same helper
// can show that an adapter is there after the start and gone after the close.
std::optional<platform::Adapter> findAdapter(const std::string& name) {
  for (const auto& a : platform::listAdapters())
    if (a.name == name) return a;
  return std::nullopt;
}

// Why adapters cannot be made here, or "" when they can.
std::string tunUnavailable() {
  // The device node is looked at first so that the skip text tells a missing node from a refused
  // creation.
  if (::access("/dev/net/tun", F_OK) != 0) return "/dev/net/tun does not exist here";
  // The process id keeps parallel runs from asking for the same name. The modulus also bounds the
  // length: 7 letters plus at most 4 digits make 11 characters, within the 15 that Linux allows
  // for an interface name.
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
      {"inbounds", Json::array({{{"type", "tun"},
                                 {"tag", "ga-tun"},
                                 {"interface_name", name},
                                 {"address", {"172.31.254.1/30", "fdfe:31::1/126"}},
                                 {"mtu", 1400}}})},
  };
  auto eng = startEngine(doc);
  // Fatal on purpose, because the end of the test calls through this pointer.
  ASSERT_NE(eng, nullptr);
  auto up = findAdapter(name);
  ASSERT_TRUE(up.has_value()) << "the platform layer finds the adapter";
  EXPECT_TRUE(up->up);
  EXPECT_EQ(up->ipv4, std::vector<std::string>{"172.31.254.1"});
  std::ifstream mtu("/sys/class/net/" + name + "/mtu");
  // Starting from 0 makes a missing or unreadable file fail the comparison with 1400, since a
  // failed stream leaves the variable alone.
  int value = 0;
  mtu >> value;
  EXPECT_EQ(value, 1400);
  auto v6 = qx::testing::runProgram("ip", {"-6", "addr", "show", "dev", name});
  EXPECT_NE(v6.output.find("inet6 fdfe:31::1/126"), std::string::npos) << v6.output;
  auto state = platform::nativeAdapterState(name);
  ASSERT_TRUE(state.has_value()) << "Linux answers from the system itself";
  EXPECT_TRUE(state->exists && state->up);
  // The line carries the addresses in the order they were configured. No stack is set in the
  // document, so "system" is what the inbound uses by default.
  EXPECT_NE(qx::testing::readFile(log).find("adapter \"" + name +
                                            "\" is up (172.31.254.1/30 fdfe:31::1/126, mtu 1400, stack system)"),
            std::string::npos)
      << qx::testing::readFile(log);

  // A result that tests false means no error. The engine object is still alive in the checks that
  // follow, so it is the close that removes the adapter and not destruction.
  EXPECT_FALSE(eng->inst->close());
  EXPECT_FALSE(findAdapter(name).has_value()) << "removed at close";
  // The state must still hold a value here: a removed adapter is reported as exists == false, not
  // as an empty optional.
  EXPECT_FALSE(platform::nativeAdapterState(name)->exists);
}

// There is no skip check here, because neither case gets as far as needing the right to create an
// adapter: one is refused for its name, the other for having no address.
TEST(EngineTun, AnAdapterThatCannotBeMadeFailsTheStartNamingIt) {
  const std::string log = qx::testing::tempDir() + "/core.log";
  Json doc = {
      {"log", {{"level", "info"}, {"output", log}}},
      {"inbounds", Json::array({{{"type", "tun"},
                                 {"tag", "ga-tun"},
                                 {"interface_name", std::string(40, 'x')},
                                 {"address", {"172.31.254.5/30"}}},
                                {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
  };
  // Creation has to accept the 40-character name; the refusal belongs to start().
  auto inst = Instance::create(doc.dump());
  ASSERT_TRUE(inst.ok()) << inst.err.message();
  auto err = inst.value->start();
  ASSERT_TRUE(err);
  // The error leads with the inbound's type and tag, so a user with several inbounds can tell
  // which one stopped the start.
  EXPECT_NE(err.message().find("inbound/tun[ga-tun]: tun: bad interface name"), std::string::npos) << err.message();

  // An adapter without an address has nothing to carry flows with.
  Json bare = {{"inbounds", Json::array({{{"type", "tun"}, {"tag", "t"}, {"interface_name", "qxbare"}}})}};
  auto b = Instance::create(bare.dump());
  ASSERT_TRUE(b.ok());
  err = b.value->start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("inbound/tun[t]: the adapter needs an address"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace qx::engine::testing
