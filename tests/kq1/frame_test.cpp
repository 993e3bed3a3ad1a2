/*
 * Pins the kq1 wire format and its refusals, from key derivation and handshake messages up to
 * sealed frames and length-prefixed records. One fixture compares computed bytes with vectors
 * loaded from a file, so a change made alike to both sealing and opening still shows. The other
 * seals a frame under fixed keys, and its tests damage copies of it and check which error comes
 * back. The remaining tests stand alone; the responder one walks a whole handshake, from request
 * through response to keys that both ends share.
 */
#include "kq1/frame.h"

#include <gtest/gtest.h>

#include "kq1/responder.h"
#include "kq1/vectors.h"

namespace qx::kq1 {
namespace {

using testing::bytesOf;
using testing::loadVectors;

// Looks vectors up by name with operator[], so a misspelt or missing name reads as empty Bytes and
// shows up as a failed comparison, not as a lookup error.
class KnownAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    v = loadVectors();
    // The fatal assert returns before getU32 reads through the session pointer, and a fatal
    // failure in SetUp also keeps the test body from running.
    ASSERT_FALSE(v.empty()) << "vectors.txt not found";
    session = getU32(v["session"].data());
  }
  std::map<std::string, Bytes> v;
  uint32_t session = 0;
};

TEST_F(KnownAnswers, HandshakeMACsAndFrames) {
  Bytes reqMsg = bytesOf("kq1-req|");
  reqMsg.insert(reqMsg.end(), v["client_nonce"].begin(), v["client_nonce"].end());
  auto req = mac(v["psk"], reqMsg);
  EXPECT_EQ(Bytes(req.begin(), req.end()), v["request_mac"]);
  // The request carries session 0 because the responder picks the id and returns it in the
  // response header.
  EXPECT_EQ(plainFrame(kTypeHSReq, 0, hsReqPayload(v["psk"], v["client_nonce"])), v["request_frame"]);

  auto resp = hsRespMAC(v["psk"], v["client_nonce"], v["server_nonce"], session);
  EXPECT_EQ(Bytes(resp.begin(), resp.end()), v["response_mac"]);
  EXPECT_EQ(buildHSResp(v["psk"], v["client_nonce"], v["server_nonce"], session), v["response_frame"]);
}

TEST_F(KnownAnswers, Hkdf) {
  // HKDF treats a missing salt as a hash length of zeros, 32 bytes for SHA-256, so this call and
  // the next must agree.
  EXPECT_EQ(hkdfSHA256(v["psk"], {}, "kq1/c2s", 32), v["hkdf_empty_salt_32"]);
  Bytes zeros(32, 0);
  EXPECT_EQ(hkdfSHA256(v["psk"], zeros, "kq1/c2s", 32), v["hkdf_zero_salt_32"]);
  // The salt is the client nonce followed by the server nonce; swapping them would change both
  // keys.
  Bytes salt = v["client_nonce"];
  salt.insert(salt.end(), v["server_nonce"].begin(), v["server_nonce"].end());
  auto k33 = hkdfSHA256(v["psk"], salt, "kq1/s2c", 33);
  EXPECT_EQ(k33, v["hkdf_salt_33"]);
  // The 33rd byte comes from T(2): the first 32 are the s2c key itself.
  EXPECT_EQ(Bytes(k33.begin(), k33.begin() + 32), v["key_s2c"]);
  EXPECT_EQ(hkdfSHA256(v["psk"], salt, "kq1/c2s", 32), v["key_c2s"]);
}

TEST_F(KnownAnswers, NonceAndSealedFrame) {
  // The two calls differ in direction alone, with the same session and sequence number.
  auto n1 = nonce(kDirC2S, session, 7);
  auto n2 = nonce(kDirS2C, session, 7);
  EXPECT_EQ(Bytes(n1.begin(), n1.end()), v["nonce_c2s_seq7"]);
  EXPECT_EQ(Bytes(n2.begin(), n2.end()), v["nonce_s2c_seq7"]);

  auto keys = deriveKeys(v["psk"], v["client_nonce"], v["server_nonce"]);
  ASSERT_TRUE(keys.ok()) << keys.err.message();
  // A sealed frame can be compared with a fixed vector because the same key, session, sequence
  // number, type, flags and plaintext give the same bytes each time.
  auto sealed = sealFrame(keys.value.c2s, session, 7, kTypeData, kFlagReliable, v["sealed_plaintext"]);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed.value, v["sealed_frame"]);
  EXPECT_EQ(sealed.value.size(), kHeaderLen + v["sealed_plaintext"].size() + kTagLen);

  // Opens the vector, not the frame sealed above, so opening is checked independently of sealing.
  auto opened = openFrame(keys.value.c2s, v["sealed_frame"]);
  ASSERT_TRUE(opened.ok()) << opened.err.message();
  EXPECT_EQ(opened.value.typ, kTypeData);
  EXPECT_EQ(opened.value.flags, kFlagReliable);
  EXPECT_EQ(opened.value.session, session);
  EXPECT_EQ(opened.value.seq, 7u);
  EXPECT_EQ(opened.value.payload, v["sealed_plaintext"]);
}

// Holds one client-to-server frame that opens under keys.c2s. Tests alter copies, so each failure
// comes from the change under test.
class Sealed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = deriveKeys(bytesOf("psk"), Bytes(16, 1), Bytes(16, 2));
    ASSERT_TRUE(k.ok());
    keys = k.value;
    auto s = sealFrame(keys.c2s, 0x11223344, 9, kTypeData, 0, bytesOf("payload"));
    ASSERT_TRUE(s.ok());
    frame = s.value;
  }
  SessionKeys keys;
  Bytes frame;
};

TEST_F(Sealed, EveryHeaderBitIsProtected) {
  for (size_t byte = 0; byte < kHeaderLen; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy per flip keeps exactly one bit wrong: 12 header bytes give 96 separate
      // frames.
      Bytes f = frame;
      f[byte] ^= static_cast<uint8_t>(1 << bit);
      auto r = openFrame(keys.c2s, f);
      ASSERT_FALSE(r.ok()) << "byte " << byte << " bit " << bit;
      // The first two bytes hold magic and version and are refused as such. Later header bytes,
      // such as type and session, can still look plausible after a flip, so authentication has to
      // catch them.
      const Error& want = byte < 2 ? ErrMagic : ErrAuth;
      EXPECT_TRUE(errorIs(r.err, want)) << "byte " << byte << " bit " << bit << ": " << r.err.message();
    }
  }
}

TEST_F(Sealed, BodyTamperingAndTruncationFailAuthentication) {
  // Covers both ends of the sealed body: the first byte after the header and the last byte of the
  // frame.
  for (size_t i : {kHeaderLen, frame.size() - 1}) {
    Bytes f = frame;
    f[i] ^= 0x80;
    EXPECT_TRUE(errorIs(openFrame(keys.c2s, f).err, ErrAuth)) << i;
  }
  // A body shorter than a tag cannot even be tried.
  EXPECT_TRUE(errorIs(openFrame(keys.c2s, ByteView(frame).first(kHeaderLen + 5)).err, ErrAuth));
}

TEST_F(Sealed, DirectionsDoNotOpenEachOther) {
  EXPECT_TRUE(errorIs(openFrame(keys.s2c, frame).err, ErrAuth));
  // Same session, sequence number and plaintext as the fixture's frame, so the differing bytes
  // come from the direction's key and nonce.
  auto back = sealFrame(keys.s2c, 0x11223344, 9, kTypeData, 0, bytesOf("payload"));
  ASSERT_TRUE(back.ok());
  EXPECT_NE(back.value, frame);
  EXPECT_TRUE(errorIs(openFrame(keys.c2s, back.value).err, ErrAuth));
  EXPECT_TRUE(openFrame(keys.s2c, back.value).ok());
}

TEST(ParseHeader, ShortAndWrongMagic) {
  struct Case {
    const char* name;
    Bytes frame;
    Error want;
  };
  // The zero body authenticates nothing, which is fine here: parseHeader takes no key and judges
  // the header alone.
  Bytes good = plainFrame(kTypeHSReq, 0, Bytes(48, 0));
  Bytes v2 = good;
  v2[1] = 0x02;
  Bytes magic = good;
  magic[0] = 0xA6;
  const Case cases[] = {
      {"empty", {}, ErrShortFrame},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), ErrShortFrame},
      {"version 2", v2, ErrMagic},
      {"magic", magic, ErrMagic},
  };
  for (const auto& c : cases) EXPECT_TRUE(errorIs(parseHeader(c.frame).err, c.want)) << c.name;

  // Twelve bytes is the smallest input accepted, one more than the refused 11-byte case, and
  // leaves an empty body.
  auto h = parseHeader(ByteView(good).first(12));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.typ, kTypeHSReq);
  EXPECT_TRUE(h.value.body.empty());
}

TEST(VerifyHSResp, LengthAndMac) {
  const Bytes psk = bytesOf("secret"), c(16, 7), s(16, 9);
  const uint32_t sid = 0xCAFE;
  auto frame = buildHSResp(psk, c, s, sid);
  // verifyHSResp takes the body without its header, so the session id must be passed separately.
  Bytes body(frame.begin() + kHeaderLen, frame.end());

  auto ok = verifyHSResp(psk, c, sid, body);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, s);

  // Right MAC, wrong length: both are refused as the wrong size.
  Bytes shortBody(body.begin(), body.end() - 1), longBody = body;
  longBody.push_back(0);
  EXPECT_TRUE(errorIs(verifyHSResp(psk, c, sid, shortBody).err, ErrShortFrame));
  EXPECT_TRUE(errorIs(verifyHSResp(psk, c, sid, longBody).err, ErrShortFrame));

  struct Case {
    const char* name;
    Bytes psk, c;
    uint32_t sid;
  };
  // Each row changes one input to the MAC and keeps the body intact, so the length check passes
  // and the result is ErrAuth.
  const Case wrong[] = {
      {"other key", bytesOf("secreT"), c, sid},
      {"other client nonce", psk, Bytes(16, 8), sid},
      {"other session", psk, c, sid + 1},
  };
  for (const auto& w : wrong) EXPECT_TRUE(errorIs(verifyHSResp(w.psk, w.c, w.sid, body).err, ErrAuth)) << w.name;
  Bytes flipped = body;
  // Index 47 is the last byte of the 48-byte body, so the length stays right and the MAC check
  // must refuse it.
  flipped[47] ^= 1;
  EXPECT_TRUE(errorIs(verifyHSResp(psk, c, sid, flipped).err, ErrAuth));
}

TEST(Responder, AnswersAuthenticRequestsWithKeysAndOthersWithoutSession) {
  const Bytes psk = bytesOf("k"), c(16, 3);
  auto req = plainFrame(kTypeHSReq, 0, hsReqPayload(psk, c));
  // The callback reports ids below 0x100 as taken, so the responder has to settle on one at or
  // above that.
  auto a = respondHandshake(psk, req, [](uint32_t id) { return id < 0x100; });
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value.authentic);
  EXPECT_GE(a.value.session, 0x100u);
  auto h = parseHeader(a.value.response);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.typ, kTypeHSResp);
  EXPECT_EQ(h.value.session, a.value.session);
  auto s = verifyHSResp(psk, c, h.value.session, h.value.body);
  ASSERT_TRUE(s.ok());
  // Both sides derive the same keys: the relay's s2c opens what it seals for the client.
  auto clientKeys = deriveKeys(psk, c, s.value);
  ASSERT_TRUE(clientKeys.ok());
  auto f = sealFrame(a.value.keys.s2c, a.value.session, 1, kTypePing, 0, bytesOf("x"));
  EXPECT_TRUE(openFrame(clientKeys.value.s2c, f.value).ok());

  // A request under another key still gets a response. Its body has the right length but fails the
  // client's MAC check, hence ErrAuth rather than ErrShortFrame.
  auto bad = respondHandshake(bytesOf("other"), req, nullptr);
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad.value.authentic);
  auto bh = parseHeader(bad.value.response);
  EXPECT_TRUE(errorIs(verifyHSResp(psk, c, bh.value.session, bh.value.body).err, ErrAuth));

  // A full request is 60 bytes, a 12-byte header and a 48-byte payload, so 59 is one short.
  // Malformed requests return an error and no response, unlike one with the wrong key.
  EXPECT_FALSE(respondHandshake(psk, ByteView(req).first(59), nullptr).ok());
  Bytes notReq = req;
  // Byte 2 of the header is the frame type.
  notReq[2] = kTypeData;
  EXPECT_FALSE(respondHandshake(psk, notReq, nullptr).ok());
}

TEST(Records, LengthLimits) {
  auto r = encodeRecord(Bytes(12, 0xAB));
  ASSERT_TRUE(r.ok());
  // A two-byte length precedes the 12 payload bytes, and it counts the payload without itself.
  EXPECT_EQ(r.value.size(), 14u);
  EXPECT_EQ(getU16(r.value.data()), 12);
  // kMaxRecord itself is allowed; one byte more is refused.
  EXPECT_TRUE(encodeRecord(Bytes(kMaxRecord, 0)).ok());
  EXPECT_TRUE(errorIs(encodeRecord(Bytes(kMaxRecord + 1, 0)).err, ErrFrameTooLarge));
  // Twelve is the shortest length accepted, so 11 and 0 both fail.
  EXPECT_TRUE(checkRecordLen(12).ok());
  EXPECT_EQ(checkRecordLen(11).message(), "kq1: 非法记录长度");
  EXPECT_EQ(checkRecordLen(0).message(), "kq1: 非法记录长度");
}

// Compares the full text, so rewording a message, even in its punctuation, fails here.
TEST(Errors, Messages) {
  EXPECT_EQ(ErrShortFrame.message(), "kq1: 帧太短");
  EXPECT_EQ(ErrMagic.message(), "kq1: 魔数或版本不符");
  EXPECT_EQ(ErrAuth.message(), "kq1: 认证失败 (PSK 不符或帧被篡改)");
  EXPECT_EQ(ErrWindowFull.message(), "kq1: 可靠模式发送窗口已满");
  EXPECT_EQ(ErrClosed.message(), "kq1: 连接已关闭");
  EXPECT_EQ(ErrMuxDead.message(), "kq1: mux 会话已断");
  EXPECT_EQ(ErrMuxTimeout.message(), "kq1: mux 打开超时 (对端不支持 mux 或链路断)");
}

}  // namespace
}  // namespace qx::kq1
