/*
 * Runs the two handshake messages through a chaining key and a transcript hash that both ends must
 * advance in the same order. The initiator calls createInitiation and later passes the same state
 * to consumeResponse; the responder goes from consumeInitiation to createResponse. Each sealed
 * field is bound to the hash so far, so a differing key or byte makes the open fail. The MAC
 * helpers work on finished message bytes: mac1 first, then mac2.
 */
#include "engine/wireguard/handshake.h"

#include <openssl/crypto.h>

#include <string_view>

namespace qx::engine::wireguard {

namespace {

ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
ByteView view(const Key& k) { return ByteView(k.data(), k.size()); }

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The chaining key and hash every handshake starts from.
struct Initial {
  Key chainingKey, hash;
  Initial() {
    // The function is qualified because the member named hash hides it inside this struct.
    chainingKey = wireguard::hash({text(kConstruction)});
    hash = wireguard::hash({view(chainingKey), text(kIdentifier)});
  }
};
const Initial& initial() {
  // Computed on the first call and then shared; handshakes copy the values and advance their own
  // copy.
  static const Initial i;
  return i;
}

void mixHash(Key& h, ByteView data) { h = hash({view(h), data}); }

Error authFailed(const char* what) { return Error::make(std::string("wireguard: ") + what + " does not authenticate"); }

}  // namespace

Key mac1KeyFor(const Key& publicKey) { return hash({text(kLabelMac1), view(publicKey)}); }
Key cookieKeyFor(const Key& publicKey) { return hash({text(kLabelCookie), view(publicKey)}); }

Identity Identity::fromPrivate(const Key& priv) {
  Identity id;
  id.privateKey = priv;
  // Clamps the X25519 scalar: the low three bits and the top bit are cleared and bit 254 is set. A
  // first byte of 255 becomes 248; a last byte of 0 becomes 64 and 255 becomes 127. The public key
  // is then derived from the clamped value.
  id.privateKey[0] &= 248;
  id.privateKey[31] = static_cast<uint8_t>((id.privateKey[31] & 127) | 64);
  id.publicKey = wireguard::publicKey(id.privateKey);
  return id;
}

PeerKeys PeerKeys::make(const Key& publicKey, const Key& presharedKey) {
  PeerKeys p;
  p.publicKey = publicKey;
  p.presharedKey = presharedKey;
  p.mac1Key = mac1KeyFor(publicKey);
  p.cookieKey = cookieKeyFor(publicKey);
  return p;
}

// Leaves the remote ephemeral key and the indices, which travel in the clear. The state can't
// continue a handshake afterwards.
void HandshakeState::wipeSecrets() {
  wipe(chainingKey.data(), chainingKey.size());
  wipe(hash.data(), hash.size());
  wipe(localEphemeral.data(), localEphemeral.size());
}

Result<HandshakeState> createInitiation(const Identity& me, const PeerKeys& peer, uint32_t senderIndex,
                                        const Key& ephemeralPrivate, const Timestamp& now, uint8_t out[kInitiationSize]) {
  HandshakeState st;
  st.chainingKey = initial().chainingKey;
  st.hash = initial().hash;
  st.localIndex = senderIndex;
  st.localEphemeral = ephemeralPrivate;
  // The responder's public key is hashed but not sent in this message. consumeInitiation mixes in
  // its own key here, so an initiation meant for another key fails at the first open.
  mixHash(st.hash, view(peer.publicKey));

  std::memset(out, 0, kInitiationSize);
  putHeader(out, kTypeInitiation);
  storeLE32(out + kInitSenderAt, senderIndex);
  Key ephemeralPublic = publicKey(ephemeralPrivate);
  std::memcpy(out + kInitEphemeralAt, ephemeralPublic.data(), 32);
  kdf(st.chainingKey, view(ephemeralPublic), &st.chainingKey);
  mixHash(st.hash, view(ephemeralPublic));

  auto es = dh(ephemeralPrivate, peer.publicKey);
  if (!es.ok()) return es.err;
  Key k;
  kdf(st.chainingKey, view(es.value), &st.chainingKey, &k);
  // Sealing 32 bytes adds a 16-byte tag, filling bytes 40 to 87 just before the timestamp. Counter
  // 0 can be used for both seals because k is derived anew before the second.
  aeadSeal(k, 0, view(me.publicKey), view(st.hash), out + kInitStaticAt);
  // The sealed bytes are hashed, not the plain key, and only after sealing, since the receiver
  // needs the earlier hash to open them.
  mixHash(st.hash, ByteView(out + kInitStaticAt, 32 + kTagLen));

  auto ss = dh(me.privateKey, peer.publicKey);
  if (!ss.ok()) return ss.err;
  kdf(st.chainingKey, view(ss.value), &st.chainingKey, &k);
  aeadSeal(k, 0, ByteView(now.data(), now.size()), view(st.hash), out + kInitTimestampAt);
  mixHash(st.hash, ByteView(out + kInitTimestampAt, 12 + kTagLen));
  // Only the intermediates go; st keeps the chaining key and ephemeral private key that
  // consumeResponse needs.
  wipe(k.data(), k.size());
  wipe(es.value.data(), 32);
  wipe(ss.value.data(), 32);
  return st;
}

Result<ReceivedInitiation> consumeInitiation(const Identity& me, const uint8_t msg[kInitiationSize]) {
  // The array bound on a parameter isn't enforced, so the caller must ensure msg has 148 readable
  // bytes. mac1 is checked separately, with checkMac1.
  if (msg[0] != kTypeInitiation) return Error::make("wireguard: not an initiation");
  ReceivedInitiation r;
  HandshakeState& st = r.state;
  st.chainingKey = initial().chainingKey;
  st.hash = initial().hash;
  st.remoteIndex = loadLE32(msg + kInitSenderAt);
  mixHash(st.hash, view(me.publicKey));
  std::memcpy(st.remoteEphemeral.data(), msg + kInitEphemeralAt, 32);
  kdf(st.chainingKey, view(st.remoteEphemeral), &st.chainingKey);
  mixHash(st.hash, view(st.remoteEphemeral));

  auto es = dh(me.privateKey, st.remoteEphemeral);
  if (!es.ok()) return es.err;
  Key k;
  kdf(st.chainingKey, view(es.value), &st.chainingKey, &k);
  if (!aeadOpen(k, 0, ByteView(msg + kInitStaticAt, 32 + kTagLen), view(st.hash), r.remoteStatic.data()))
    return authFailed("initiation (static key)");
  mixHash(st.hash, ByteView(msg + kInitStaticAt, 32 + kTagLen));

  auto ss = dh(me.privateKey, r.remoteStatic);
  if (!ss.ok()) return ss.err;
  kdf(st.chainingKey, view(ss.value), &st.chainingKey, &k);
  // This key also depends on both static keys, so success shows that the sender holds the private
  // half of remoteStatic. The first open needs only knowledge of our public key.
  if (!aeadOpen(k, 0, ByteView(msg + kInitTimestampAt, 12 + kTagLen), view(st.hash), r.timestamp.data()))
    return authFailed("initiation (timestamp)");
  mixHash(st.hash, ByteView(msg + kInitTimestampAt, 12 + kTagLen));
  wipe(k.data(), k.size());
  return r;
}

// Advances the caller's state in place, so a state from consumeInitiation serves one call. The
// peer must be the one whose public key is remoteStatic, or the initiator will derive different
// keys.
Result<TransportKeys> createResponse(const PeerKeys& peer, HandshakeState& st, uint32_t senderIndex,
                                     const Key& ephemeralPrivate, uint8_t out[kResponseSize]) {
  std::memset(out, 0, kResponseSize);
  putHeader(out, kTypeResponse);
  storeLE32(out + kRespSenderAt, senderIndex);
  storeLE32(out + kRespReceiverAt, st.remoteIndex);
  st.localIndex = senderIndex;
  st.localEphemeral = ephemeralPrivate;
  Key ephemeralPublic = publicKey(ephemeralPrivate);
  std::memcpy(out + kRespEphemeralAt, ephemeralPublic.data(), 32);
  kdf(st.chainingKey, view(ephemeralPublic), &st.chainingKey);
  mixHash(st.hash, view(ephemeralPublic));

  auto ee = dh(ephemeralPrivate, st.remoteEphemeral);
  if (!ee.ok()) return ee.err;
  kdf(st.chainingKey, view(ee.value), &st.chainingKey);
  auto se = dh(ephemeralPrivate, peer.publicKey);
  if (!se.ok()) return se.err;
  kdf(st.chainingKey, view(se.value), &st.chainingKey);

  Key t, k;
  // Gives the next chaining key, a value for the hash and the sealing key. It runs in every
  // handshake, so both ends take the same steps.
  kdf(st.chainingKey, view(peer.presharedKey), &st.chainingKey, &t, &k);
  mixHash(st.hash, view(t));
  // Nothing is encrypted; the 16-byte tag alone confirms the keys and transcript.
  aeadSeal(k, 0, ByteView(), view(st.hash), out + kRespEmptyAt);
  mixHash(st.hash, ByteView(out + kRespEmptyAt, kTagLen));

  TransportKeys keys;
  // The output order is the reverse of consumeResponse, so the first key is recv here and send at
  // the initiator.
  kdf(st.chainingKey, ByteView(), &keys.recv, &keys.send);
  wipe(t.data(), 32);
  wipe(k.data(), 32);
  return keys;
}

Result<TransportKeys> consumeResponse(const Identity& me, const PeerKeys& peer, HandshakeState& st,
                                      const uint8_t msg[kResponseSize]) {
  if (msg[0] != kTypeResponse) return Error::make("wireguard: not a response");
  if (loadLE32(msg + kRespReceiverAt) != st.localIndex) return Error::make("wireguard: response to another handshake");
  // Works on a copy, so a response that fails to authenticate leaves st ready for the genuine one.
  // On success st takes the advanced state.
  HandshakeState next = st;
  next.remoteIndex = loadLE32(msg + kRespSenderAt);
  std::memcpy(next.remoteEphemeral.data(), msg + kRespEphemeralAt, 32);
  kdf(next.chainingKey, view(next.remoteEphemeral), &next.chainingKey);
  mixHash(next.hash, view(next.remoteEphemeral));

  auto ee = dh(next.localEphemeral, next.remoteEphemeral);
  if (!ee.ok()) return ee.err;
  kdf(next.chainingKey, view(ee.value), &next.chainingKey);
  // Our static key with the responder's ephemeral gives the same secret as createResponse gets
  // from its ephemeral and our public key.
  auto se = dh(me.privateKey, next.remoteEphemeral);
  if (!se.ok()) return se.err;
  kdf(next.chainingKey, view(se.value), &next.chainingKey);

  Key t, k;
  kdf(next.chainingKey, view(peer.presharedKey), &next.chainingKey, &t, &k);
  mixHash(next.hash, view(t));
  // There is no plaintext to receive, but the call takes an output pointer and a standard array
  // can't have zero length.
  uint8_t none[1];
  bool ok = aeadOpen(k, 0, ByteView(msg + kRespEmptyAt, kTagLen), view(next.hash), none);
  wipe(t.data(), 32);
  wipe(k.data(), 32);
  if (!ok) {
    next.wipeSecrets();
    return authFailed("response");
  }
  mixHash(next.hash, ByteView(msg + kRespEmptyAt, kTagLen));
  TransportKeys keys;
  kdf(next.chainingKey, ByteView(), &keys.send, &keys.recv);
  st = next;
  next.wipeSecrets();
  return keys;
}

// Covers every byte before macAt, so all those fields must be final; changing one later
// invalidates the MAC.
void writeMac1(const Key& mac1Key, uint8_t* msg, size_t macAt) {
  Mac m = mac(view(mac1Key), ByteView(msg, macAt));
  std::memcpy(msg + macAt, m.data(), m.size());
}

bool checkMac1(const Key& mac1Key, const uint8_t* msg, size_t macAt) {
  Mac m = mac(view(mac1Key), ByteView(msg, macAt));
  // The comparison time doesn't depend on where the bytes differ, as it could with memcmp.
  return CRYPTO_memcmp(m.data(), msg + macAt, m.size()) == 0;
}

void writeMac2(const std::optional<Mac>& cookie, uint8_t* msg, size_t macAt) {
  const size_t at = macAt + 16;
  if (!cookie) {
    std::memset(msg + at, 0, 16);
    return;
  }
  // Covers mac1 too, so writeMac1 must come first. For an initiation macAt is 116, so this covers
  // bytes 0 to 131 and writes at 132.
  Mac m = mac(ByteView(cookie->data(), cookie->size()), ByteView(msg, at));
  std::memcpy(msg + at, m.data(), m.size());
}

Result<Mac> openCookieReply(const PeerKeys& peer, const Mac& lastMac1, const uint8_t msg[kCookieReplySize]) {
  if (msg[0] != kTypeCookieReply) return Error::make("wireguard: not a cookie reply");
  Mac cookie{};
  // mac1 of our last message is the associated data, so a reply to a different message fails to
  // open.
  if (!xaeadOpen(peer.cookieKey, ByteView(msg + kCookieNonceAt, 24), ByteView(msg + kCookieSealedAt, 16 + kTagLen),
                 ByteView(lastMac1.data(), lastMac1.size()), cookie.data()))
    return authFailed("cookie reply");
  return cookie;
}

void sealCookieReply(const Key& myCookieKey, uint32_t receiverIndex, const uint8_t nonce24[24], const Mac& cookie,
                     const Mac& mac1, uint8_t out[kCookieReplySize]) {
  putHeader(out, kTypeCookieReply);
  storeLE32(out + kCookieReceiverAt, receiverIndex);
  std::memcpy(out + kCookieNonceAt, nonce24, 24);
  // The key must be cookieKeyFor of our own public key, which the initiator holds as
  // peer.cookieKey. That key is fixed, so the caller must supply a fresh nonce for each reply.
  xaeadSeal(myCookieKey, ByteView(nonce24, 24), ByteView(cookie.data(), cookie.size()),
            ByteView(mac1.data(), mac1.size()), out + kCookieSealedAt);
}

}  // namespace qx::engine::wireguard
