/*
 * Seals and opens the frames of a relay session and computes the keys and handshake MACs they
 * depend on. deriveKeys turns the shared secret and both nonces into one AES-256-GCM key per
 * direction; sealFrameParts and openFrame then use such a key, with the cleartext header as
 * authenticated data. The IV is not sent separately: both ends rebuild it from the key's direction
 * and the header's session and counter, so a counter value must not seal two different frames
 * under one key.
 */
#include "kq1/frame.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qx::kq1 {

// One key schedule per direction of use; the lock keeps a context to one
// operation at a time so frames can be sealed from several threads.
class Aead {
 public:
  // EVP_CIPHER_CTX_free accepts null, so make can return early with only one context created.
  ~Aead() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }

  static Result<std::shared_ptr<Aead>> make(ByteView key) {
    // OpenSSL gets only a pointer and reads 32 bytes from it, so a shorter key would be read past
    // its end.
    if (key.size() != 32) return Error::make("kq1: AES-256-GCM 密钥长度须为 32 字节");
    auto a = std::make_shared<Aead>();
    a->seal_ = EVP_CIPHER_CTX_new();
    a->open_ = EVP_CIPHER_CTX_new();
    if (!a->seal_ || !a->open_) return Error::make("kq1: 无法创建 AES-GCM 上下文");
    // Cipher and key are set once here. seal and open pass null for both and change only the IV,
    // which saves the key setup for each frame. GCM's default IV length of 12 bytes matches what
    // nonce returns.
    if (EVP_EncryptInit_ex(a->seal_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(a->open_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
      return Error::make("kq1: 无法初始化 AES-GCM");
    return a;
  }

  // Writes the ciphertext of the parts, one after the other, and the tag to
  // out (the parts' total size + 16 bytes).
  bool seal(const uint8_t* iv, ByteView aad, std::initializer_list<ByteView> parts, uint8_t* out) {
    std::lock_guard<std::mutex> l(sealMu_);
    int len = 0;
    if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, iv) != 1) return false;
    // A null output pointer marks the input as associated data: covered by the tag but not
    // encrypted.
    if (EVP_EncryptUpdate(seal_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    size_t total = 0;
    // GCM puts out as many bytes as it takes in, so the split into parts does not show in the
    // result: parts of 12 and 100 bytes fill out[0] to out[111], and the tag starts at out + 112.
    for (ByteView part : parts) {
      int outLen = 0;
      if (!part.empty() && EVP_EncryptUpdate(seal_, out + total, &outLen, part.data(), static_cast<int>(part.size())) != 1)
        return false;
      total += static_cast<size_t>(outLen);
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(seal_, out + total, &fin) != 1) return false;
    total += static_cast<size_t>(fin);
    return EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out + total) == 1;
  }

  // Opens ciphertext + tag into out (sealed.size() - 16 bytes).
  bool open(const uint8_t* iv, ByteView aad, ByteView sealed, uint8_t* out) {
    // Without this check the subtraction below would wrap around to a huge length.
    if (sealed.size() < kTagLen) return false;
    size_t ctLen = sealed.size() - kTagLen;
    std::lock_guard<std::mutex> l(openMu_);
    int len = 0;
    if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, iv) != 1) return false;
    if (EVP_DecryptUpdate(open_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    int outLen = 0;
    // Plaintext reaches out before the tag has been checked, so the caller must discard it when
    // this method returns false.
    if (ctLen > 0 && EVP_DecryptUpdate(open_, out, &outLen, sealed.data(), static_cast<int>(ctLen)) != 1) return false;
    uint8_t tag[kTagLen];
    std::memcpy(tag, sealed.data() + ctLen, kTagLen);
    if (EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1) return false;
    int fin = 0;
    // The tag is compared here; until this succeeds nothing in out is authentic.
    return EVP_DecryptFinal_ex(open_, out + outLen, &fin) == 1;
  }

 private:
  // Separate locks, so sealing and opening do not wait for each other.
  std::mutex sealMu_, openMu_;
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
};

std::array<uint8_t, 32> mac(ByteView psk, ByteView msg) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  // OpenSSL refuses a null key pointer even with length 0.
  static const uint8_t emptyKey[1] = {0};
  const uint8_t* key = psk.empty() ? emptyKey : psk.data();
  static const uint8_t emptyMsg[1] = {0};
  const uint8_t* m = msg.empty() ? emptyMsg : msg.data();
  HMAC(EVP_sha256(), key, static_cast<int>(psk.size()), m, msg.size(), out.data(), &len);
  return out;
}

// HKDF: the salt keys the first HMAC, then each block is the HMAC of the previous block, info and
// a counter. The counter is a single byte, so n may be at most 255 * 32 = 8160.
Bytes hkdfSHA256(ByteView secret, ByteView salt, std::string_view info, size_t n) {
  static const uint8_t zeros[32] = {0};
  if (salt.empty()) salt = ByteView(zeros, sizeof zeros);
  auto prk = mac(secret, salt);
  Bytes out;
  // The loop appends whole blocks and may overshoot: n = 40 produces 64 bytes, cut to 40 at the
  // end. The extra 32 avoid a reallocation.
  out.reserve(n + 32);
  Bytes t;
  for (unsigned i = 1; out.size() < n; ++i) {
    Bytes msg(t);
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(static_cast<uint8_t>(i));
    auto block = mac(prk, msg);
    t.assign(block.begin(), block.end());
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(n);
  return out;
}

Result<AeadKey> newAEAD(ByteView key, uint8_t dir) {
  auto a = Aead::make(key);
  if (!a.ok()) return a.err;
  return AeadKey{std::move(a.value), dir};
}

// Both ends must join the nonces in this order, client first, or their keys differ. The two info
// labels give each direction its own key.
Result<SessionKeys> deriveKeys(ByteView psk, ByteView clientNonce, ByteView serverNonce) {
  Bytes salt(clientNonce.begin(), clientNonce.end());
  salt.insert(salt.end(), serverNonce.begin(), serverNonce.end());
  auto c2s = newAEAD(hkdfSHA256(psk, salt, "kq1/c2s", 32), kDirC2S);
  if (!c2s.ok()) return c2s.err;
  auto s2c = newAEAD(hkdfSHA256(psk, salt, "kq1/s2c", 32), kDirS2C);
  if (!s2c.ok()) return s2c.err;
  return SessionKeys{std::move(c2s.value), std::move(s2c.value)};
}

// Byte 0 is the direction, 1 to 4 the session, 5 to 8 the counter; the last three stay zero.
// Changing this layout breaks decryption with existing peers.
std::array<uint8_t, 12> nonce(uint8_t dir, uint32_t session, uint32_t seq) {
  std::array<uint8_t, 12> n{};
  n[0] = dir;
  putU32(&n[1], session);
  putU32(&n[5], seq);
  return n;
}

namespace {
void putHeader(uint8_t* h, uint8_t typ, uint8_t flags, uint32_t session, uint32_t seq) {
  h[0] = kMagic;
  h[1] = kVersion;
  h[2] = typ;
  h[3] = flags;
  putU32(h + 4, session);
  putU32(h + 8, seq);
}
}  // namespace

Result<Bytes> sealFrame(const AeadKey& k, uint32_t session, uint32_t seq, uint8_t typ, uint8_t flags, ByteView plaintext) {
  return sealFrameParts(k, session, seq, typ, flags, {plaintext});
}

Result<Bytes> sealFrameParts(const AeadKey& k, uint32_t session, uint32_t seq, uint8_t typ, uint8_t flags,
                             std::initializer_list<ByteView> plaintext) {
  if (!k.valid()) return Error::make("kq1: 密钥未初始化");
  size_t size = 0;
  for (ByteView part : plaintext) size += part.size();
  Bytes out(kHeaderLen + size + kTagLen);
  putHeader(out.data(), typ, flags, session, seq);
  auto iv = nonce(k.dir, session, seq);
  // The header is passed as associated data, so a change to its type, flags, session or counter
  // makes opening fail.
  if (!k.aead->seal(iv.data(), ByteView(out.data(), kHeaderLen), plaintext, out.data() + kHeaderLen))
    return Error::make("kq1: 加密失败");
  return out;
}

// Checks only length, magic and version; the fields are not authenticated yet. body is a view into
// frame and must not outlive its buffer.
Result<Header> parseHeader(ByteView frame) {
  if (frame.size() < kHeaderLen) return ErrShortFrame;
  if (frame[0] != kMagic || frame[1] != kVersion) return ErrMagic;
  Header h;
  h.typ = frame[2];
  h.flags = frame[3];
  h.session = getU32(frame.data() + 4);
  h.seq = getU32(frame.data() + 8);
  h.body = frame.subspan(kHeaderLen);
  return h;
}

Result<Frame> openFrame(const AeadKey& k, ByteView frame) {
  auto h = parseHeader(frame);
  if (!h.ok()) return h.err;
  // A body shorter than the tag would make the payload size below wrap around; one of exactly
  // kTagLen bytes opens to an empty payload.
  if (!k.valid() || h.value.body.size() < kTagLen) return ErrAuth;
  Frame f;
  f.typ = h.value.typ;
  f.flags = h.value.flags;
  f.session = h.value.session;
  f.seq = h.value.seq;
  f.payload.resize(h.value.body.size() - kTagLen);
  // The direction comes from the key, not from the frame. The session is taken from the header as
  // it stands, so comparing it with the expected one is left to the caller.
  auto iv = nonce(k.dir, f.session, f.seq);
  if (!k.aead->open(iv.data(), frame.first(kHeaderLen), h.value.body, f.payload.data())) return ErrAuth;
  return f;
}

// Flags and counter are 0 and no tag is appended, so the header is neither encrypted nor
// authenticated.
Bytes plainFrame(uint8_t typ, uint32_t session, ByteView body) {
  Bytes out(kHeaderLen + body.size());
  putHeader(out.data(), typ, 0, session, 0);
  if (!body.empty()) std::memcpy(out.data() + kHeaderLen, body.data(), body.size());
  return out;
}

Bytes hsReqPayload(ByteView psk, ByteView clientNonce) {
  static constexpr std::string_view label = "kq1-req|";
  Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), clientNonce.begin(), clientNonce.end());
  auto tag = mac(psk, msg);
  Bytes body(clientNonce.begin(), clientNonce.end());
  body.insert(body.end(), tag.begin(), tag.end());
  return body;
}

// The MAC also covers the session number, which the payload does not contain, so a response moved
// to another session fails in verifyHSResp.
std::array<uint8_t, 32> hsRespMAC(ByteView psk, ByteView clientNonce, ByteView serverNonce, uint32_t session) {
  static constexpr std::string_view label = "kq1-resp";
  Bytes msg(label.begin(), label.end());
  msg.push_back('|');
  msg.insert(msg.end(), clientNonce.begin(), clientNonce.end());
  msg.insert(msg.end(), serverNonce.begin(), serverNonce.end());
  uint8_t sid[4];
  putU32(sid, session);
  msg.insert(msg.end(), sid, sid + 4);
  return mac(psk, msg);
}

// The time taken does not reveal where the contents first differ; only a length mismatch returns
// early.
bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Bytes> verifyHSResp(ByteView psk, ByteView clientNonce, uint32_t session, ByteView payload) {
  // The exact length must be established first, since first and subspan do not check their bounds.
  if (payload.size() != kHSBodyLen) return ErrShortFrame;
  auto s = payload.first(kNonceLen);
  auto want = hsRespMAC(psk, clientNonce, s, session);
  if (!constantTimeEqual(want, payload.subspan(kNonceLen))) return ErrAuth;
  // This is the server nonce, the last input deriveKeys needs.
  return Bytes(s.begin(), s.end());
}

Bytes randomBytes(size_t n) {
  Bytes out(n);
  // RAND_bytes only fails when the system's entropy source is broken; then
  // nothing about the session can be trusted, so stop here.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

Result<Bytes> encodeRecord(ByteView frame) {
  // The length prefix has two bytes; a larger size would be cut by the cast and the reader would
  // lose the record boundaries.
  if (frame.size() > kMaxRecord) return ErrFrameTooLarge;
  Bytes out(2 + frame.size());
  putU16(out.data(), static_cast<uint16_t>(frame.size()));
  if (!frame.empty()) std::memcpy(out.data() + 2, frame.data(), frame.size());
  return out;
}

Error checkRecordLen(uint16_t len) {
  if (len < kHeaderLen) return Error::make("kq1: 非法记录长度");
  return {};
}

}  // namespace qx::kq1
