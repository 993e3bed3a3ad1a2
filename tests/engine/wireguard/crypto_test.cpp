// The primitives and the handshake against vectors made independently, and
// the replay window.
#include <gtest/gtest.h>

#include "engine/wireguard/handshake.h"
#include "engine/wireguard/replay.h"
#include "engine/wireguard/vectors.h"

namespace qx::engine::wireguard {
namespace {

using testing::loadVectors;
using V = std::vector<uint8_t>;

// googletest builds a new fixture object for each test, so the vectors are loaded afresh and a
// test may change its map without affecting the others.
class Vectors : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing fixture file gives one
  // clear message and not a lookup exception in each test.
  void SetUp() override { ASSERT_FALSE(v.empty()) << "tests/fixtures/wireguard/vectors.txt not found"; }
  // at() throws on a name that is not in the file, whereas the v["..."] used in the tests quietly
  // yields an empty vector.
  Key key(const std::string& name) {
    Key k{};
    const V& b = v.at(name);
    EXPECT_EQ(b.size(), 32u) << name;
    std::copy(b.begin(), b.end(), k.begin());
    return k;
  }
  // Indices are stored in the file as they travel, four bytes with the lowest first.
  uint32_t index(const std::string& name) { return loadLE32(v.at(name).data()); }
  std::map<std::string, V> v = loadVectors();
};

// Both overloads turn raw output into the vectors' own type, so that EXPECT_EQ can compare the two
// and print them on a mismatch.
V bytes(const uint8_t* p, size_t n) { return V(p, p + n); }
V bytes(const Key& k) { return V(k.begin(), k.end()); }

TEST_F(Vectors, Primitives) {
  EXPECT_EQ(bytes(hash({v["hash_in"]})), v["hash_out"]);
  Mac m = mac(v["mac_key"], v["mac_in"]);
  EXPECT_EQ(bytes(m.data(), m.size()), v["mac_out"]);
  EXPECT_EQ(bytes(hmac(key("hmac_key"), v["hmac_in"])), v["hmac_out"]);
  Key t1, t2, t3;
  // The number of output pointers chooses how many keys are derived. The single-output call below
  // must agree with the first of these three.
  kdf(key("kdf_key"), v["kdf_in"], &t1, &t2, &t3);
  EXPECT_EQ(bytes(t1), v["kdf_t1"]);
  EXPECT_EQ(bytes(t2), v["kdf_t2"]);
  EXPECT_EQ(bytes(t3), v["kdf_t3"]);
  Key only;
  kdf(key("kdf_key"), v["kdf_in"], &only);
  EXPECT_EQ(bytes(only), v["kdf_t1"]) << "KDF1 is the first output of KDF3";
  EXPECT_EQ(bytes(hchacha20(key("hchacha_key"), v["hchacha_nonce"])), v["hchacha_out"]);
  // Sealing writes the tag after the ciphertext, so the output needs kTagLen bytes more than the
  // plaintext.
  V sealed(v["xaead_plain"].size() + kTagLen);
  xaeadSeal(key("xaead_key"), v["xaead_nonce"], v["xaead_plain"], v["xaead_ad"], sealed.data());
  EXPECT_EQ(sealed, v["xaead_sealed"]);
  V opened(v["xaead_plain"].size());
  EXPECT_TRUE(xaeadOpen(key("xaead_key"), v["xaead_nonce"], sealed, v["xaead_ad"], opened.data()));
  EXPECT_EQ(opened, v["xaead_plain"]);
  // One changed bit in the sealed bytes must make opening fail, not return altered plaintext.
  sealed[3] ^= 1;
  EXPECT_FALSE(xaeadOpen(key("xaead_key"), v["xaead_nonce"], sealed, v["xaead_ad"], opened.data()));
  EXPECT_EQ(bytes(publicKey(key("init_static"))), v["init_public"]);
}

// Ephemeral keys, indices and the timestamp come from the vectors and not from a random source or
// clock, which is what makes whole messages comparable. Each side then reads the recorded message,
// not the one just built, so a mistake made the same way on both sides cannot cancel out.
TEST_F(Vectors, HandshakeBothSides) {
  Identity initiator = Identity::fromPrivate(key("init_static"));
  Identity responder = Identity::fromPrivate(key("resp_static"));
  Timestamp ts{};
  std::copy(v["timestamp"].begin(), v["timestamp"].end(), ts.begin());

  // Initiator: the initiation, byte for byte.
  PeerKeys toResponder = PeerKeys::make(responder.publicKey, key("psk"));
  uint8_t msg1[kInitiationSize];
  auto st = createInitiation(initiator, toResponder, index("init_index"), key("init_ephemeral"), ts, msg1);
  ASSERT_TRUE(st.ok()) << st.err.message();
  // createInitiation leaves both MACs to the caller, and the order matters: mac2 covers the
  // message up to and including mac1. With no cookie, mac2 is written as zeros.
  writeMac1(toResponder.mac1Key, msg1, kInitMac1At);
  writeMac2(std::nullopt, msg1, kInitMac1At);
  EXPECT_EQ(bytes(msg1, sizeof msg1), v["initiation"]);

  // Responder: reads who and when, answers byte for byte.
  ASSERT_TRUE(checkMac1(mac1KeyFor(responder.publicKey), v["initiation"].data(), kInitMac1At));
  // The initiator's static key and timestamp travel encrypted and are recovered here. The returned
  // state carries the running handshake on into createResponse.
  auto got = consumeInitiation(responder, v["initiation"].data());
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(bytes(got.value.remoteStatic), v["init_public"]);
  EXPECT_EQ(bytes(got.value.timestamp.data(), 12), v["timestamp"]);
  PeerKeys toInitiator = PeerKeys::make(initiator.publicKey, key("psk"));
  uint8_t msg2[kResponseSize];
  auto rkeys = createResponse(toInitiator, got.value.state, index("resp_index"), key("resp_ephemeral"), msg2);
  ASSERT_TRUE(rkeys.ok()) << rkeys.err.message();
  writeMac1(toInitiator.mac1Key, msg2, kRespMac1At);
  writeMac2(std::nullopt, msg2, kRespMac1At);
  EXPECT_EQ(bytes(msg2, sizeof msg2), v["response"]);
  // The directions cross: what the responder receives with is what the initiator sends with.
  EXPECT_EQ(bytes(rkeys.value.recv), v["init_send_key"]);
  EXPECT_EQ(bytes(rkeys.value.send), v["init_recv_key"]);

  // Initiator: the response gives the same keys, its way round.
  auto ikeys = consumeResponse(initiator, toResponder, st.value, v["response"].data());
  ASSERT_TRUE(ikeys.ok()) << ikeys.err.message();
  EXPECT_EQ(bytes(ikeys.value.send), v["init_send_key"]);
  EXPECT_EQ(bytes(ikeys.value.recv), v["init_recv_key"]);
  // Consuming the response also stores the responder's index, which the initiator must put in the
  // receiver field of its data packets.
  EXPECT_EQ(st.value.remoteIndex, index("resp_index"));

  // mac2 under a cookie.
  Mac cookie{};
  std::copy(v["cookie"].begin(), v["cookie"].end(), cookie.begin());
  // mac1 in msg2 stays as written above; only mac2 changes from zeros to a MAC keyed with the
  // cookie.
  writeMac2(cookie, msg2, kRespMac1At);
  EXPECT_EQ(bytes(msg2, sizeof msg2), v["response_with_cookie"]);
}

TEST_F(Vectors, ResponseWithAnotherPresharedKeyIsRefused) {
  Identity initiator = Identity::fromPrivate(key("init_static"));
  Identity responder = Identity::fromPrivate(key("resp_static"));
  Timestamp ts{};
  Key otherPsk = key("psk");
  otherPsk[0] ^= 1;
  PeerKeys toResponder = PeerKeys::make(responder.publicKey, otherPsk);
  uint8_t msg1[kInitiationSize];
  auto st = createInitiation(initiator, toResponder, index("init_index"), key("init_ephemeral"), ts, msg1);
  ASSERT_TRUE(st.ok());
  // Copied before the call so that the state can be compared afterwards. A response that fails
  // must not advance the chaining key, or a genuine one arriving later could no longer complete
  // the handshake.
  HandshakeState before = st.value;
  auto r = consumeResponse(initiator, toResponder, st.value, v["response"].data());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("does not authenticate"), std::string::npos) << r.err.message();
  EXPECT_EQ(st.value.chainingKey, before.chainingKey) << "a refused response leaves the state as it was";
}

TEST_F(Vectors, TransportPacketsAndCookieReply) {
  PacketCipher initSend(key("init_send_key"));
  const V& packet = v["packet"];
  V padded = packet;
  // Rounds up to a multiple of 16 with zeros: 25 bytes become (25 + 15) / 16 * 16 = 32, and a
  // length that is already a multiple stays as it is.
  padded.resize((packet.size() + 15) / 16 * 16, 0);
  V data(kDataHeaderSize + padded.size() + kTagLen);
  putHeader(data.data(), kTypeData);
  storeLE32(data.data() + kDataReceiverAt, index("resp_index"));
  // The counter in the header must equal the one given to seal() below, because the receiver takes
  // its nonce from the header.
  storeLE64(data.data() + kDataCounterAt, 0);
  std::copy(padded.begin(), padded.end(), data.begin() + kDataHeaderSize);
  // Seals in place, with input and output at the same address. The buffer already has kTagLen
  // spare bytes after the padded packet for the tag.
  initSend.seal(0, data.data() + kDataHeaderSize, padded.size(), data.data() + kDataHeaderSize);
  EXPECT_EQ(data, v["data0"]);

  // The responder's keepalive opens with the initiator's receive key.
  PacketCipher initRecv(key("init_recv_key"));
  V ka = v["keepalive7"];
  ASSERT_EQ(ka.size(), kMinDataSize);
  // A keepalive is a data message with no plaintext, so the sealed length is just the tag and no
  // output buffer is needed.
  EXPECT_TRUE(initRecv.open(loadLE64(ka.data() + kDataCounterAt), ka.data() + kDataHeaderSize, kTagLen, nullptr));
  EXPECT_FALSE(initRecv.open(6, ka.data() + kDataHeaderSize, kTagLen, nullptr)) << "the counter is the nonce";

  // A cookie reply opens with mac1 of the initiation it answers.
  PeerKeys responder = PeerKeys::make(key("resp_public"), Key{});
  Mac lastMac1{};
  // Takes the 16 bytes of mac1 out of the recorded initiation. A real initiator has to remember
  // them from its last handshake message to be able to open a reply.
  std::copy(v["initiation"].begin() + kInitMac1At, v["initiation"].begin() + kInitMac1At + 16, lastMac1.begin());
  auto cookie = openCookieReply(responder, lastMac1, v["cookie_reply"].data());
  ASSERT_TRUE(cookie.ok()) << cookie.err.message();
  EXPECT_EQ(bytes(cookie.value.data(), 16), v["cookie"]);
  // A cookie reply is bound to the message it answers, so a changed mac1 makes it fail and a reply
  // to some other message is not taken.
  Mac otherMac1 = lastMac1;
  otherMac1[0] ^= 1;
  EXPECT_FALSE(openCookieReply(responder, otherMac1, v["cookie_reply"].data()).ok());
  uint8_t sealed[kCookieReplySize];
  sealCookieReply(cookieKeyFor(key("resp_public")), index("init_index"), v["cookie_nonce"].data(), cookie.value,
                  lastMac1, sealed);
  EXPECT_EQ(bytes(sealed, sizeof sealed), v["cookie_reply"]);
}

TEST(Keys, Base64) {
  Key k{};
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ, which would
  // expose swapped or dropped bytes.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  auto text = encodeKey(k);
  // 32 bytes are ten groups of three and two left over: eleven groups of four characters, the last
  // ending in one '='.
  EXPECT_EQ(text.size(), 44u);
  auto back = decodeKey(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value, k);
  // The text must decode to exactly 32 bytes, so being well-formed base64 is not enough:
  // "UEVFUg==" holds just four.
  for (const char* bad :
       {"", "UEVFUg==", "not base64 at all, but exactly forty-four!!=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=="})
    EXPECT_FALSE(decodeKey(bad).ok()) << bad;
}

// For a low-order public key, X25519 gives the same shared secret whatever the private key is.
// dh() must therefore report an error and not hand back a secret that anyone could know.
TEST(Crypto, LowOrderPeerKeyIsRefused) {
  Key zero{};
  EXPECT_FALSE(dh(generatePrivateKey(), zero).ok());
}

TEST(Crypto, Tai64nIsBigEndianAndOrdered) {
  auto t = WallTime{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789);
  Timestamp a = tai64n(t);
  // The first eight bytes are the seconds, big-endian, with TAI64's offset of 2^62, which shows as
  // 0x40 in the top byte.
  EXPECT_EQ(a[0], 0x40);
  // 123456789 is 0x075BCD15, stored as 07 5B CD 15 from offset 8; the little-endian loader turns
  // that round.
  EXPECT_EQ(loadLE32(a.data() + 8), 0x15cd5b07u) << "123456789 big-endian read back little-endian";
  Timestamp b = tai64n(t + std::chrono::nanoseconds(1));
  // Big-endian fields make a plain byte comparison follow time, here down to a single nanosecond.
  EXPECT_LT(a, b);
}

// The steps run in order on one window, and accept() both answers and records, so a row depends on
// the rows before it. After 8000, the late 100 is still inside the window and passes once; its
// repeat is refused. After 20000, the oldest counter taken is 20000 - kWindow, and one below that
// is refused. The limit is exclusive: 999999 passes and 1000000 does not.
TEST(Replay, Window) {
  const uint64_t limit = 1000000;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  ReplayWindow w;
  const Step steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {3, true},
      {2, true},
      {3, false},
      {8000, true},
      {2, false},
      {100, true},
      {100, false},
      {8000, false},
      {20000, true},
      {8000, false},  // far behind now
      {20000 - ReplayWindow::kWindow, true},
      {20000 - ReplayWindow::kWindow - 1, false},
      {999999, true},
      {1000000, false},  // at the limit
  };
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.counter, limit), s.accepted) << s.counter;
}

}  // namespace
}  // namespace qx::engine::wireguard
