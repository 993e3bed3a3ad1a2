/*
 * Checks the record of KQ1 parameters delivered by the server and the rule that turns the server's
 * wish for KQ1 as default into the user's channel preference. The tests deliver or clear
 * parameters, call syncKQ1DefaultPref, then look at the preference and the log. The preference
 * lives in the test behind a getter and a setter, so a test can play the user's choice or make a
 * write fail. What ties the cases together is a mark: a RelayParams remembers that it set the
 * preference itself and withdraws it only then.
 */
#include <gtest/gtest.h>

#include "cp_test_support.h"
#include "server/controlplane/relay_params.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;

namespace {

// A channel preference held in the test.
struct FakePref {
  std::string value;
  // While this holds an error the setter returns it and leaves value as it was.
  Error failWith;
  std::vector<std::string> sets;
  void install(RelayParams& relay) {
    // Both callbacks capture this, so they must be taken out again before the FakePref is gone.
    relay.setChannelPrefAccess({[this] { return value; },
                                [this](const std::string& p) {
                                  sets.push_back(p);
                                  if (failWith) return failWith;
                                  value = p;
                                  return Error{};
                                }});
  }
};

class RelayParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { pref.install(channelParams.relay); }
  // Drops the callbacks into pref before the members go: pref is declared after channelParams and
  // is therefore destroyed first.
  void TearDown() override { channelParams.relay.setChannelPrefAccess({}); }
  ChannelParams channelParams;
  FakePref pref;
  LogCapture log;
};

}  // namespace

// A new delivery replaces the whole record, and clearing leaves no record at all rather than an
// empty one.
TEST_F(RelayParamsTest, StoreHoldsTheLastDelivery) {
  EXPECT_FALSE(channelParams.relay.kq1Delivered().has_value());
  channelParams.relay.setKQ1Params("r:1", "k", true);
  EXPECT_EQ(channelParams.relay.kq1Delivered(), (kq1Cfg{"r:1", "k", true}));
  channelParams.relay.setKQ1Params("r:2", "k2", false);
  EXPECT_EQ(channelParams.relay.kq1Delivered(), (kq1Cfg{"r:2", "k2", false}));
  channelParams.relay.clearKQ1Params();
  EXPECT_FALSE(channelParams.relay.kq1Delivered().has_value());
}

// The steps share one store and one preference, so their order matters: each starts from the mark
// and the value that the step before it left.
TEST_F(RelayParamsTest, ServerWishAndUserChoice) {
  struct Step {
    std::string name;
    std::optional<bool> delivered;  // none: nothing delivered; else its "default"
    std::string userPref;           // set by the user before the step ("-" keeps the current one)
    std::string wantPref;
    std::string wantLog;  // "" when nothing is logged
  };
  // In the first step the sync writes kq1 itself, so the third may clear it. In the last the user
  // wrote kq1 and no mark is set, so it stays although nothing is delivered.
  std::vector<Step> steps = {
      {"wish with no preference sets kq1", true, "", "kq1",
       "[KQ1] 服务端已将自研协议设为默认协议 (不通将直接退直连, 不降级)"},
      {"wish again changes nothing", true, "-", "kq1", ""},
      {"wish withdrawn clears what the server set", false, "-", "", "[KQ1] 服务端已关闭自研协议默认, 恢复自动降级链"},
      {"user chose hy2: kept", true, "hy2", "hy2", "[KQ1] 服务端希望用自研协议, 但用户已选默认协议 hy2 —— 尊重本地选择"},
      {"user chose kq1 by hand: never withdrawn", std::nullopt, "kq1", "kq1", ""},
  };
  for (const auto& s : steps) {
    if (s.userPref != "-") pref.value = s.userPref;
    if (s.delivered) channelParams.relay.setKQ1Params("r:1", "k", *s.delivered);
    else channelParams.relay.clearKQ1Params();
    // Counted after the delivery, so that only lines logged by the sync itself are compared.
    size_t before = log.messages().size();
    channelParams.relay.syncKQ1DefaultPref();
    EXPECT_EQ(pref.value, s.wantPref) << s.name;
    auto msgs = log.messages();
    if (s.wantLog.empty()) {
      EXPECT_EQ(msgs.size(), before) << s.name;
    } else {
      ASSERT_EQ(msgs.size(), before + 1) << s.name;
      EXPECT_EQ(msgs.back(), s.wantLog) << s.name;
    }
  }
}

TEST_F(RelayParamsTest, FailuresAreLoggedAndLeaveTheMark) {
  pref.failWith = Error::make("自研协议通道未启用");
  channelParams.relay.setKQ1Params("r:1", "k", true);
  channelParams.relay.syncKQ1DefaultPref();
  EXPECT_TRUE(log.has("[KQ1] 服务端要求将它设为默认协议, 但设置失败: 自研协议通道未启用")) << log.all();
  EXPECT_EQ(pref.value, "");

  // Set successfully, then the withdrawal fails: it is tried again next time.
  pref.failWith = {};
  // The failed write did not use up the wish: it is still delivered, so this sync tries again and
  // succeeds.
  channelParams.relay.syncKQ1DefaultPref();
  ASSERT_EQ(pref.value, "kq1");
  pref.failWith = Error::make("locked");
  channelParams.relay.clearKQ1Params();
  channelParams.relay.syncKQ1DefaultPref();
  EXPECT_TRUE(log.has("[KQ1] 撤回默认协议失败: locked")) << log.all();
  pref.failWith = {};
  // The preference still reads kq1 and nothing is delivered. It is cleared now only because the
  // failed withdrawal left the mark in place.
  channelParams.relay.syncKQ1DefaultPref();
  EXPECT_EQ(pref.value, "");
}

// Guards against state shared between two ChannelParams: records, preference access and the mark
// must all belong to one object.
TEST(ChannelParamsStores, TwoKeepTheirOwnRecordsAndWish) {
  ChannelParams a, b;
  a.trojan.set(tlsChannelCfg{"t.a", 443, "pa", "", false});
  b.hy2.set(tlsChannelCfg{"h.b", 8443, "pb", "sni.b", true});
  a.relay.setKQ1Params("r:a", "ka", true);
  EXPECT_EQ(a.trojan.get(), (tlsChannelCfg{"t.a", 443, "pa", "", false}));
  EXPECT_FALSE(b.trojan.get().has_value());
  EXPECT_FALSE(a.hy2.get().has_value());
  EXPECT_EQ(b.hy2.get(), (tlsChannelCfg{"h.b", 8443, "pb", "sni.b", true}));
  EXPECT_FALSE(b.relay.kq1Delivered().has_value());

  // Each applies the wish through its own preference access and remembers
  // only its own setting of it.
  std::string prefA, prefB;
  a.relay.setChannelPrefAccess({[&] { return prefA; },
                                [&](const std::string& p) {
                                  prefA = p;
                                  return Error{};
                                }});
  b.relay.setChannelPrefAccess({[&] { return prefB; },
                                [&](const std::string& p) {
                                  prefB = p;
                                  return Error{};
                                }});
  // Both are synced although only a received the wish, so a shared record would turn prefB into
  // kq1 as well.
  a.relay.syncKQ1DefaultPref();
  b.relay.syncKQ1DefaultPref();
  EXPECT_EQ(prefA, "kq1");
  EXPECT_EQ(prefB, "");
  prefB = "kq1";  // chosen by hand: b never set it, so b never withdraws it
  a.relay.clearKQ1Params();
  a.relay.syncKQ1DefaultPref();
  b.relay.syncKQ1DefaultPref();
  EXPECT_EQ(prefA, "");
  // Both preferences read kq1 and neither store has a delivery, yet only a clears its own, because
  // only a holds the mark.
  EXPECT_EQ(prefB, "kq1");
}
