// Channel tags, the channel-to-tag mapping and the outbound remap.
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "server/config/channels.h"
#include "server/config/remap.h"

namespace qx::server {
namespace {

using configtest::ConfigTest;
using configtest::J;
using Strings = std::vector<std::string>;

template <size_t N>
Strings texts(const std::array<std::string_view, N>& table) {
  return Strings(table.begin(), table.end());
}

TEST(ChannelTags, FixedSets) {
  EXPECT_EQ(texts(knownChannelTags()),
            (Strings{"wg-ep", "hy2-ep", "trojan-ep", "warp-ep", "kq1-ep", "wg-out", "direct"}));
  EXPECT_EQ(texts(srcOutboundTags()), (Strings{"ss-out", "hy2-out", "wg-ep", "warp-ep"}));
  EXPECT_EQ(texts(legacyTags()), (Strings{"ss-out", "hy2-out"}));
  EXPECT_EQ(selectableChannels().size(), 4u);
  EXPECT_EQ(selectableChannelTag("wg"), "wg-ep");
  EXPECT_EQ(selectableChannelTag("kq1"), "kq1-ep");
  EXPECT_EQ(selectableChannelTag("trojan"), "");
}

TEST(ChannelTags, MembershipFollowsTheTables) {
  // The valid remap targets are exactly the known tags.
  for (std::string_view t : knownChannelTags()) EXPECT_TRUE(isChannelOutboundTag(t)) << t;
  for (std::string_view t : {"ss-out", "hy2-out", "", "WG-EP", "wg-ep "}) EXPECT_FALSE(isChannelOutboundTag(t)) << t;
  for (std::string_view t : {"ss-out", "hy2-out", "wg-ep", "warp-ep"}) EXPECT_TRUE(isSrcOutboundTag(t)) << t;
  for (std::string_view t : {"hy2-ep", "direct", ""}) EXPECT_FALSE(isSrcOutboundTag(t)) << t;
  for (std::string_view t : {"ss-out", "hy2-out"}) EXPECT_TRUE(isLegacyTag(t)) << t;
  for (std::string_view t : {"wg-ep", "direct", ""}) EXPECT_FALSE(isLegacyTag(t)) << t;
}

TEST(ChannelTags, ChannelNameToTag) {
  const std::pair<const char*, const char*> cases[] = {
      {"wg", "wg-ep"},      {"kq1", "kq1-ep"}, {"hy2", "hy2-ep"}, {"warp", "warp-ep"},    {"trojan", "trojan-ep"},
      {"direct", "direct"}, {"", "direct"},    {"WG", "direct"},  {"hysteria", "direct"},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(channelOutboundTag(name, noKernelTunnelView()), tag) << name;
}

TEST(ChannelTags, KernelTunnelTakesOverWG) {
  std::string iface;
  const KernelTunnelView kernel{[] { return true; }, [&] { return iface; }};
  EXPECT_EQ(channelOutboundTag("wg", kernel), "wg-ep");  // kernel tunnel in use, adapter not known yet
  iface = "quarx0";
  EXPECT_EQ(channelOutboundTag("wg", kernel), "wg-out");
  EXPECT_EQ(channelOutboundTag("hy2", kernel), "hy2-ep");
  EXPECT_EQ(wgOutboundTag(kernel), "wg-out");
  EXPECT_EQ(wgOutboundTag(noKernelTunnelView()), "wg-ep");
}

TEST(ChannelTags, PresenceAndManagedDetours) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"},{"tag":""},{"tag":5},{"tag":"b"},7,{"tag":"b"}],
                  "endpoints":[{"tag":"wg-ep"},{"type":"wireguard"}]})");
  // Tags from both lists are combined and sorted, and the duplicate "b" is kept. The empty tag,
  // the number 5, the bare 7 and the endpoint without a tag are all skipped.
  EXPECT_EQ(presentChannelTags(doc), (Strings{"b", "b", "direct", "wg-ep"}));
  EXPECT_TRUE(hasChannel(doc, "wg-ep"));
  EXPECT_TRUE(hasChannel(doc, "direct"));
  EXPECT_FALSE(hasChannel(doc, ""));  // even though an exit has an empty tag
  EXPECT_FALSE(hasChannel(doc, "hy2-ep"));
  EXPECT_TRUE(presentChannelTags(J("{}")).empty());

  for (const char* managed : {"ss-out", "hy2-out", "wg-ep", "warp-ep", "direct", "kq1-ep", "wg-out", "trojan-ep"})
    EXPECT_TRUE(detourManagedByUs(managed)) << managed;
  // Only exact tags count as managed. A detour set by the user, such as "my-proxy", must be left
  // to them, and "DIRECT" is not folded to "direct".
  for (const char* other : {"", "my-proxy", "DIRECT", "dns-tunnel"}) EXPECT_FALSE(detourManagedByUs(other)) << other;
}

using CurrentTagTest = ConfigTest;

TEST_F(CurrentTagTest, ChannelInUseThenFallbacks) {
  struct Case {
    const char* chanMode;
    TagSet tags, epTags;
    const char* want;
  };
  const Case cases[] = {
      {"hy2", {"hy2-ep", "direct"}, {}, "hy2-ep"},
      {"kq1", {"trojan-ep", "direct"}, {}, "trojan-ep"},
      {"kq1", {"direct"}, {}, "direct"},
      {"kq1", {}, {}, "direct"},
      {"warp", {"direct", "hy2-ep"}, {"warp-ep"}, "warp-ep"},
      {"hy2", {"trojan-ep", "kq1-ep", "wg-out"}, {"warp-ep"}, "trojan-ep"},
      {"", {"direct", "hy2-ep"}, {"wg-ep"}, "direct"},
      {"", {"hy2-ep", "kq1-ep"}, {"warp-ep"}, "hy2-ep"},
      {"direct", {"kq1-ep", "wg-out"}, {}, "direct"},
      {"wg", {}, {"wg-ep"}, "wg-ep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(currentChannelTag(c.tags, c.epTags, c.chanMode, noKernelTunnelView()), c.want) << c.chanMode;
  }
}

using RemapTest = ConfigTest;

// The remap tests parse this text anew each time, so no test sees another's changes. It has one
// rule for each kind of reference: four that are remapped, two channel tags that are not, a user's
// own exit, a list, a bare string and a rule without an outbound. trojan-ep is left out on
// purpose, to serve as a known but missing target.
const char* kTemplate = R"({
  "outbounds":[{"tag":"direct","type":"direct"},{"tag":"hy2-ep"},{"tag":"mine"}],
  "endpoints":[{"tag":"wg-ep"}],
  "route":{"final":"wg-ep","rules":[
    {"outbound":"wg-ep"},{"outbound":"warp-ep"},{"outbound":"ss-out"},{"outbound":"hy2-out"},
    {"outbound":"direct"},{"outbound":"kq1-ep"},{"outbound":"mine"},{"outbound":["wg-ep"]},"wg-ep",
    {"action":"sniff"}]}})";

// Only the source tags wg-ep, warp-ep, ss-out and hy2-out are rewritten; together with "final"
// that makes the 5 in the log. "direct", "kq1-ep" and "mine" stay, as do the list and the bare
// string, because only a string outbound inside an object is looked at.
TEST_F(RemapTest, ManagedReferencesFollowThePrimary) {
  Json doc = J(kTemplate);
  remapOutbounds(doc, "hy2-ep");
  EXPECT_EQ(marshalJSON(doc["route"]), marshalJSON(J(R"({"final":"hy2-ep","rules":[
    {"outbound":"hy2-ep"},{"outbound":"hy2-ep"},{"outbound":"hy2-ep"},{"outbound":"hy2-ep"},
    {"outbound":"direct"},{"outbound":"kq1-ep"},{"outbound":"mine"},{"outbound":["wg-ep"]},"wg-ep",
    {"action":"sniff"}]})")));
  EXPECT_EQ(messages(), Strings{"[SB] 5 处出口引用 -> hy2-ep"});
  // Exits themselves are not touched.
  EXPECT_EQ(marshalJSON(doc["outbounds"]), marshalJSON(J(kTemplate)["outbounds"]));
}

// The tag is valid but this document has no such exit, so the references go to direct instead of
// to something that does not exist. The warning lists the exits present, sorted and with endpoints
// included, and comes before the summary, which already names the replacement.
TEST_F(RemapTest, MissingTargetFallsBackToDirect) {
  Json doc = J(kTemplate);
  remapOutbounds(doc, "trojan-ep");
  EXPECT_EQ(doc["route"]["final"], "direct");
  EXPECT_EQ(doc["route"]["rules"][0]["outbound"], "direct");
  EXPECT_EQ(messages(),
            (Strings{R"([SB] !! 通道 "trojan-ep" 不在本次配置里 -> 退回 direct (配置实际含: [direct hy2-ep mine wg-ep]))",
                     "[SB] 5 处出口引用 -> direct"}));
}

TEST_F(RemapTest, UnknownPrimaryFallsBackToDirect) {
  const char* cases[] = {"hysteria", "", "WG-EP", "ss-out"};
  for (const char* primary : cases) {
    log->fresh();
    Json doc = J(kTemplate);
    remapOutbounds(doc, primary);
    EXPECT_EQ(doc["route"]["final"], "direct") << primary;
    EXPECT_EQ(messages(), (Strings{fmt("[SB] !! 未知通道标签 %q -> 退回 direct (合法值: [wg-ep hy2-ep trojan-ep "
                                       "warp-ep kq1-ep wg-out direct])",
                                       primary),
                                   "[SB] 5 处出口引用 -> direct"}))
        << primary;
  }
}

TEST_F(RemapTest, NoDirectExitKeepsTheMissingTarget) {
  Json doc = J(R"({"outbounds":[{"tag":"hy2-ep"}],"route":{"final":"ss-out","rules":[{"outbound":"wg-ep"}]}})");
  remapOutbounds(doc, "trojan-ep");
  EXPECT_EQ(marshalJSON(doc["route"]), R"({"final":"trojan-ep","rules":[{"outbound":"trojan-ep"}]})");
  EXPECT_EQ(messages(),
            (Strings{R"([SB] !! 通道 "trojan-ep" 不在本次配置里, 且配置里连 direct 也没有 (实际含: [hy2-ep]) —— 保持原值, 让内核自己报错)",
                     "[SB] 2 处出口引用 -> trojan-ep"}));

  log->fresh();
  Json bare = J("{}");
  remapOutbounds(bare, "unknown");
  EXPECT_EQ(marshalJSON(bare), R"({"route":{"final":"direct"}})");
  EXPECT_EQ(messages(),
            (Strings{R"([SB] !! 未知通道标签 "unknown" -> 退回 direct (合法值: [wg-ep hy2-ep trojan-ep warp-ep kq1-ep wg-out direct]))",
                     R"([SB] !! 通道 "direct" 不在本次配置里, 且配置里连 direct 也没有 (实际含: []) —— 保持原值, 让内核自己报错)",
                     "[SB] 1 处出口引用 -> direct"}));
}

TEST_F(RemapTest, RouteFinal) {
  struct Case {
    const char* final;  // JSON value, nullptr: missing
    const char* want;
    int counted;
  };
  const Case cases[] = {
      {R"("wg-ep")", "hy2-ep", 1},   {R"("warp-ep")", "hy2-ep", 1},
      {R"("hy2-out")", "hy2-ep", 1}, {R"("mine")", "hy2-ep", 1},
      {nullptr, "hy2-ep", 1},        {"5", "hy2-ep", 1},
      {R"("")", "hy2-ep", 1},        {R"("kq1-ep")", "kq1-ep", 0},
      {R"("direct")", "direct", 0},  {R"("trojan-ep")", "trojan-ep", 0},
      {R"("hy2-ep")", "hy2-ep", 0},  {R"("wg-out")", "wg-out", 0},
  };
  for (const auto& c : cases) {
    log->fresh();
    Json doc = J(R"({"outbounds":[{"tag":"direct"},{"tag":"hy2-ep"}],"route":{}})");
    if (c.final) doc["route"]["final"] = J(c.final);
    remapOutbounds(doc, "hy2-ep");
    EXPECT_EQ(doc["route"]["final"], c.want) << (c.final ? c.final : "missing");
    EXPECT_EQ(messages(), c.counted ? Strings{"[SB] 1 处出口引用 -> hy2-ep"} : Strings{})
        << (c.final ? c.final : "missing");
  }
}

// A detour that names a managed tag is deleted, not redirected, so that server resolves directly.
// "my-proxy" and the list value are kept. The server tag in the message may be of any type: a
// missing one prints as <nil> and the number as 7. The summary counts the 4 deleted detours only;
// the change of the DNS default has its own message and is not included.
TEST_F(RemapTest, DNSDetoursAndDefault) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"},{"tag":"my-proxy"}],"route":{"final":"direct"},
    "dns":{"final":"dns-remote","strategy":"ipv4_only","servers":[
      {"tag":"dns-tunnel","detour":"wg-ep","server":"1.1.1.1"},
      {"tag":"dns-remote","detour":"direct"},
      {"tag":"dns-mine","detour":"my-proxy"},
      {"detour":"kq1-ep"},
      {"tag":7,"detour":"hy2-out"},
      {"tag":"dns-local"},
      "stray",
      {"tag":"dns-odd","detour":["wg-ep"]}]}})");
  remapOutbounds(doc, "direct");
  EXPECT_EQ(marshalJSON(doc["dns"]), marshalJSON(J(R"({"final":"dns-tunnel","strategy":"ipv4_only","servers":[
      {"tag":"dns-tunnel","server":"1.1.1.1"},
      {"tag":"dns-remote"},
      {"tag":"dns-mine","detour":"my-proxy"},
      {},
      {"tag":7},
      {"tag":"dns-local"},
      "stray",
      {"tag":"dns-odd","detour":["wg-ep"]}]})")));
  EXPECT_EQ(messages(), (Strings{
                            R"([SB] DNS dns-tunnel 删掉通道 detour "wg-ep" (直连解析, 不走游戏加速))",
                            R"([SB] DNS dns-remote 删掉通道 detour "direct" (直连解析, 不走游戏加速))",
                            R"([SB] DNS <nil> 删掉通道 detour "kq1-ep" (直连解析, 不走游戏加速))",
                            R"([SB] DNS 7 删掉通道 detour "hy2-out" (直连解析, 不走游戏加速))",
                            R"([SB] DNS final "dns-remote" -> dns-tunnel (恒定, 直连与加速同一台))",
                            "[SB] 4 处出口引用 -> direct",
                        }));
}

TEST_F(RemapTest, DNSDefaultOnlyWhenPresent) {
  struct Case {
    const char* dns;
    const char* want;
    Strings logs;
  };
  const Case cases[] = {
      {R"({"servers":[]})", R"({"servers":[]})", {}},
      {R"({"final":"dns-tunnel"})", R"({"final":"dns-tunnel"})", {}},
      {R"({"final":null})", R"({"final":"dns-tunnel"})", {R"([SB] DNS final "" -> dns-tunnel (恒定, 直连与加速同一台))"}},
      {R"({"final":3,"servers":"x"})",
       R"({"final":"dns-tunnel","servers":"x"})",
       {R"([SB] DNS final "" -> dns-tunnel (恒定, 直连与加速同一台))"}},
      {R"({"final":"a\"b"})",
       R"({"final":"dns-tunnel"})",
       {R"([SB] DNS final "a\"b" -> dns-tunnel (恒定, 直连与加速同一台))"}},
      {R"("not an object")", R"("not an object")", {}},
  };
  for (const auto& c : cases) {
    log->fresh();
    Json doc = J(R"({"outbounds":[{"tag":"direct"}],"route":{"final":"direct"}})");
    doc["dns"] = J(c.dns);
    remapOutbounds(doc, "direct");
    EXPECT_EQ(marshalJSON(doc["dns"]), marshalJSON(J(c.want))) << c.dns;
    EXPECT_EQ(messages(), c.logs) << c.dns;
  }
}

// Parts of the wrong type must come through exactly as they were, without a message. In each
// document "final" is already direct, so no legitimate change can hide an unwanted one.
TEST_F(RemapTest, MalformedPartsAreSkipped) {
  const char* cases[] = {
      R"({"outbounds":[{"tag":"direct"}],"route":{"final":"direct","rules":{"outbound":"wg-ep"}}})",
      R"({"outbounds":[{"tag":"direct"}],"route":{"final":"direct","rules":[1,null,{"outbound":5}]}})",
      R"({"outbounds":[{"tag":"direct"}],"route":{"final":"direct"},"dns":{"servers":{"detour":"direct"}}})",
  };
  for (const char* text : cases) {
    Json doc = J(text);
    remapOutbounds(doc, "direct");
    EXPECT_EQ(marshalJSON(doc), marshalJSON(J(text))) << text;
  }
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace qx::server
