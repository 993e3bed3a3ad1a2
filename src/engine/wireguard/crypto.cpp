/*
 * Wraps OpenSSL in fixed-size, mostly stateless calls for a handshake and for per-packet
 * encryption. Failures split in two: what peer or user input can cause comes back as false or an
 * Error, while a failure of the library itself goes to fatal and ends the process. The one-shot
 * AEAD calls build a nonce and go through chachaPolySeal or chachaPolyOpen with a new context each
 * time; PacketCipher does the same work on two contexts it keeps. Intermediate keys are wiped once
 * used.
 */
#include "engine/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx::engine::wireguard {

namespace {

// A failure of OpenSSL itself (out of memory, a missing algorithm): nothing
// from outside can cause it, and no caller could carry on without it.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "wireguard: openssl %s failed\n", what);
  std::abort();
}

void storeLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void counterNonce(uint64_t counter, uint8_t nonce[12]) {
  // Four zero bytes, then the counter with its low byte first: 258 puts 2 in nonce[4] and 1 in
  // nonce[5].
  std::memset(nonce, 0, 4);
  storeLE64(nonce + 4, counter);
}

EVP_MAC* blake2sMac() {
  // Fetched once, on first use, and kept for the life of the process; C++ makes the initialization
  // of a local static thread-safe.
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!m) fatal("BLAKE2SMAC fetch");
  return m;
}

bool chachaPolySeal(const uint8_t* key, const uint8_t nonce[12], ByteView plain, ByteView ad, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  int len = 0;
  // The order is fixed by the AEAD interface: key and nonce, associated data (null output), text,
  // final, and only then the tag. out needs room for plain.size() + 16 bytes. Empty views skip
  // their update call.
  bool ok = EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c, out + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

bool chachaPolyOpen(const uint8_t* key, const uint8_t nonce[12], ByteView sealed, ByteView ad, uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  const size_t n = sealed.size() - kTagLen;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  uint8_t tag[kTagLen];
  // Copied aside so that the tag does not depend on the input buffer once decryption starts
  // writing to out.
  std::memcpy(tag, sealed.data() + n, kTagLen);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(c, out + n, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  // Plaintext is written before the tag is checked, so on failure it is erased and no
  // unauthenticated bytes reach the caller.
  if (!ok && n) OPENSSL_cleanse(out, n);
  return ok;
}

}  // namespace

// Unlike a plain memset, OPENSSL_cleanse is not optimized away when the buffer is never read
// again.
void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Key hash(std::initializer_list<ByteView> parts) {
  Key out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr) != 1) fatal("BLAKE2s");
  // Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} hash alike; callers must
  // keep the boundaries unambiguous. Empty parts add nothing.
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(c, p.data(), p.size()) != 1) fatal("BLAKE2s");
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != out.size()) fatal("BLAKE2s");
  EVP_MD_CTX_free(c);
  return out;
}

Mac mac(ByteView key, ByteView data) {
  Mac out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(blake2sMac());
  if (!c) fatal("BLAKE2SMAC");
  size_t size = out.size();
  // BLAKE2 mixes the output length into its state, so asking for 16 bytes is not the same as
  // cutting a 32-byte result short.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (EVP_MAC_init(c, key.data(), key.size(), params) != 1 || EVP_MAC_update(c, data.data(), data.size()) != 1 ||
      EVP_MAC_final(c, out.data(), &len, out.size()) != 1 || len != out.size())
    fatal("BLAKE2SMAC");
  EVP_MAC_CTX_free(c);
  return out;
}

Key hmac(const Key& key, ByteView data) {
  Key out{};
  unsigned int len = 0;
  if (!HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != out.size())
    fatal("HMAC-BLAKE2s");
  return out;
}

void kdf(const Key& key, ByteView input, Key* t1, Key* t2, Key* t3) {
  // key and input are used up here, before any output is written, so t1, t2 or t3 may point at the
  // key passed in.
  Key prk = hmac(key, input);
  uint8_t one = 1;
  Key a = hmac(prk, ByteView(&one, 1));
  // Each output is the HMAC of the one before plus a counter byte: T1 over 1, T2 over T1 and 2, T3
  // over T2 and 3. T2 is therefore computed even when only t3 is asked for.
  if (t2 || t3) {
    uint8_t buf[33];
    std::memcpy(buf, a.data(), 32);
    buf[32] = 2;
    Key b = hmac(prk, ByteView(buf, 33));
    if (t3) {
      std::memcpy(buf, b.data(), 32);
      buf[32] = 3;
      *t3 = hmac(prk, ByteView(buf, 33));
    }
    if (t2) *t2 = b;
    wipe(buf, sizeof buf);
    wipe(b.data(), b.size());
  }
  *t1 = a;
  wipe(prk.data(), prk.size());
  wipe(a.data(), a.size());
}

Key publicKey(const Key& privateKey) {
  Key out{};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  size_t len = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k, out.data(), &len) != 1 || len != out.size()) fatal("X25519 public key");
  EVP_PKEY_free(k);
  return out;
}

Result<Key> dh(const Key& privateKey, const Key& peerPublic) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
  Key out{};
  size_t len = out.size();
  // A context is made only if the private key loaded; the free calls below accept null, so every
  // failure takes the same way out.
  EVP_PKEY_CTX* c = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  bool ok = mine && theirs && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, theirs) == 1 &&
            EVP_PKEY_derive(c, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  static const Key zero{};
  // Compared in constant time, so the timing tells nothing about the secret. An all-zero result
  // would not depend on the private key at all.
  if (!ok || CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0)
    return Error::make("wireguard: X25519 with a key of low order");
  return out;
}

Key generatePrivateKey() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) fatal("RAND_bytes");
  // Clamping clears the low three bits here; the next line clears the top bit and sets the one
  // below. First byte 0xFF becomes 0xF8, last byte 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

void aeadSeal(const Key& key, uint64_t counter, ByteView plain, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  // The caller must not use a counter twice with the same key: the keystream would repeat and the
  // authentication would no longer hold.
  if (!chachaPolySeal(key.data(), nonce, plain, ad, out)) fatal("ChaCha20-Poly1305 seal");
}

bool aeadOpen(const Key& key, uint64_t counter, ByteView sealed, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  return chachaPolyOpen(key.data(), nonce, sealed, ad, out);
}

Key hchacha20(const Key& key, ByteView nonce16) {
  // ChaCha20's first keystream block is the permuted state plus the input
  // state; HChaCha20 is the permuted state's words 0-3 and 12-15. OpenSSL's
  // 16-byte ChaCha20 IV fills exactly words 12-15, so the HChaCha20 words
  // are the keystream words minus the input words.
  static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Encrypting zeros yields the bare keystream, from which the input words can be subtracted.
  uint8_t zero[64] = {}, ks[64];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), nonce16.data()) != 1 ||
      EVP_EncryptUpdate(c, ks, &len, zero, sizeof zero) != 1 || len != 64)
    fatal("ChaCha20");
  EVP_CIPHER_CTX_free(c);
  auto word = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  Key out{};
  for (int i = 0; i < 8; ++i) {
    // Output words 4 to 7 come from state words 12 to 15. For i = 5, w is 13, the input word is at
    // nonce byte 4, and the result fills out[20] to out[23].
    int w = i < 4 ? i : i + 8;
    uint32_t in = i < 4 ? sigma[i] : word(nonce16.data() + 4 * (i - 4));
    // Unsigned subtraction wraps modulo 2^32, which exactly undoes the cipher's final addition.
    uint32_t v = word(ks + 4 * w) - in;
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  wipe(ks, sizeof ks);
  return out;
}

void xaeadSeal(const Key& key, ByteView nonce24, ByteView plain, ByteView ad, uint8_t* out) {
  // The 24-byte nonce is split: the first 16 bytes derive a subkey, the last 8 follow four zero
  // bytes in the inner nonce. Its size is not checked here, so the caller must pass all 24.
  Key sub = hchacha20(key, nonce24.subspan(0, 16));
  uint8_t nonce[12] = {};
  std::memcpy(nonce + 4, nonce24.data() + 16, 8);
  bool ok = chachaPolySeal(sub.data(), nonce, plain, ad, out);
  wipe(sub.data(), sub.size());
  if (!ok) fatal("XChaCha20-Poly1305 seal");
}

bool xaeadOpen(const Key& key, ByteView nonce24, ByteView sealed, ByteView ad, uint8_t* out) {
  Key sub = hchacha20(key, nonce24.subspan(0, 16));
  uint8_t nonce[12] = {};
  std::memcpy(nonce + 4, nonce24.data() + 16, 8);
  bool ok = chachaPolyOpen(sub.data(), nonce, sealed, ad, out);
  // Wiped before the result is returned, so the subkey is gone whether or not the tag matched.
  wipe(sub.data(), sub.size());
  return ok;
}

Timestamp tai64n(WallTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // An instant 1.5 s after the epoch gives 0x4000000000000001 and 500000000 ns, stored as 40 00 00
  // 00 00 00 00 01 1D CD 65 00. With the high bytes first, comparing two stamps byte by byte
  // orders them by time.
  uint64_t s = (uint64_t{1} << 62) + static_cast<uint64_t>(secs.count());
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(nanos) >> (24 - 8 * i));
  return out;
}

PacketCipher::PacketCipher(const Key& key) {
  auto* e = EVP_CIPHER_CTX_new();
  auto* d = EVP_CIPHER_CTX_new();
  enc_ = e;
  dec_ = d;
  // Sets cipher and key but no nonce; seal and open supply one per packet. Encryption and
  // decryption have separate contexts, so neither disturbs the other's state.
  if (!e || !d || EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(d, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    fatal("ChaCha20-Poly1305 key set-up");
}

PacketCipher::~PacketCipher() { reset(); }

// The source is left with null pointers, so its destructor frees nothing and valid() turns false.
PacketCipher::PacketCipher(PacketCipher&& o) noexcept : enc_(o.enc_), dec_(o.dec_) { o.enc_ = o.dec_ = nullptr; }

PacketCipher& PacketCipher::operator=(PacketCipher&& o) noexcept {
  // Without this test a self-move would free the contexts and then keep pointers to them.
  if (this != &o) {
    reset();
    enc_ = o.enc_;
    dec_ = o.dec_;
    o.enc_ = o.dec_ = nullptr;
  }
  return *this;
}

void PacketCipher::reset() {
  // Freeing a cipher context cleanses its key schedule.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
  // Nulling both pointers makes a second reset harmless, as freeing null does nothing.
  enc_ = dec_ = nullptr;
}

void PacketCipher::seal(uint64_t counter, const uint8_t* plain, size_t len, uint8_t* out) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(enc_);
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  int n = 0;
  // Null cipher and key keep the ones already set, so only the nonce changes and the key set-up is
  // not repeated. The context is altered by each call, so one object must not run two seals at
  // once, and it must be valid().
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      (len && EVP_EncryptUpdate(c, out, &n, plain, static_cast<int>(len)) != 1) ||
      EVP_EncryptFinal_ex(c, out + len, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len) != 1)
    fatal("ChaCha20-Poly1305 seal");
}

bool PacketCipher::open(uint64_t counter, const uint8_t* sealed, size_t len, uint8_t* out) {
  if (len < kTagLen) return false;
  auto* c = static_cast<EVP_CIPHER_CTX*>(dec_);
  const size_t n = len - kTagLen;
  uint8_t nonce[12], tag[kTagLen];
  counterNonce(counter, nonce);
  std::memcpy(tag, sealed + n, kTagLen);
  int got = 0;
  // The tag is checked in the last step, after out has been written, so out may be used only when
  // this returns true.
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         (n == 0 || EVP_DecryptUpdate(c, out, &got, sealed, static_cast<int>(n)) == 1) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 && EVP_DecryptFinal_ex(c, out + n, &got) == 1;
}

Result<Key> decodeKey(const std::string& base64) {
  // 32 bytes fill 10 groups of three and leave two over, hence 44 characters with exactly one '=';
  // a second one would mean 31 bytes.
  if (base64.size() != 44 || base64[43] != '=' || base64[42] == '=')
    return Error::make("not a base64 key of 32 bytes (44 characters)");
  uint8_t buf[33];
  int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(base64.data()), 44);
  // EVP_DecodeBlock counts padding as decoded bytes: 11 groups of 4 characters give 33, the last
  // being a filler zero that is not copied.
  if (n != 33) return Error::make("not a base64 key of 32 bytes (44 characters)");
  Key k{};
  std::memcpy(k.data(), buf, 32);
  wipe(buf, sizeof buf);
  // The last character before '=' has two spare bits, so 'A' and 'B' there decode to the same key.
  // Encoding again and comparing accepts just the one standard spelling.
  if (encodeKey(k) != base64) return Error::make("not a base64 key of 32 bytes (44 characters)");
  return k;
}

std::string encodeKey(const Key& k) {
  // 44 characters plus the terminating zero that EVP_EncodeBlock writes; the string leaves that
  // zero out.
  unsigned char out[45];
  EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), 44);
}

}  // namespace qx::engine::wireguard
