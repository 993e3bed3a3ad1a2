/*
 * Answers a handshake request in one pass, keeping no state between calls. A malformed frame ends
 * in an error, but a well-formed one gets a response even when its MAC fails. Session keys are
 * derived only once the MAC verifies, from the same two nonces the response carries or covers.
 */
#include "kq1/responder.h"

#include <string_view>

namespace qx::kq1 {

Result<Bytes> verifyHSReq(ByteView psk, ByteView body) {
  if (body.size() != kHSBodyLen) return ErrShortFrame;
  auto c = body.first(kNonceLen);
  Bytes want = hsReqPayload(psk, c);
  // Both are 48-byte bodies, so skipping 16 leaves the 32-byte MACs.
  if (!constantTimeEqual(ByteView(want).subspan(kNonceLen), body.subspan(kNonceLen))) return ErrAuth;
  return Bytes(c.begin(), c.end());
}

Bytes buildHSResp(ByteView psk, ByteView clientNonce, ByteView serverNonce, uint32_t session) {
  Bytes body(serverNonce.begin(), serverNonce.end());
  auto tag = hsRespMAC(psk, clientNonce, serverNonce, session);
  body.insert(body.end(), tag.begin(), tag.end());
  return plainFrame(kTypeHSResp, session, body);
}

namespace {
uint32_t freshSession(const std::function<bool(uint32_t)>& taken) {
  for (;;) {
    Bytes r = randomBytes(4);
    uint32_t id = getU32(r.data());
    // An empty taken accepts any non-zero id; nothing is reserved here.
    if (id != 0 && !(taken && taken(id))) return id;
  }
}
}  // namespace

Result<Accepted> respondHandshake(ByteView psk, ByteView requestFrame, const std::function<bool(uint32_t)>& sessionTaken) {
  auto h = parseHeader(requestFrame);
  if (!h.ok()) return h.err;
  if (h.value.typ != kTypeHSReq) return Error::make("kq1: 不是握手请求");
  if (h.value.body.size() != kHSBodyLen) return ErrShortFrame;
  Accepted a;
  // Taken before the MAC check, since the response needs C even when that fails.
  a.clientNonce.assign(h.value.body.begin(), h.value.body.begin() + kNonceLen);
  auto c = verifyHSReq(psk, h.value.body);
  a.authentic = c.ok();
  a.session = freshSession(sessionTaken);
  Bytes s = randomBytes(kNonceLen);
  a.response = buildHSResp(psk, a.clientNonce, s, a.session);
  if (a.authentic) {
    auto keys = deriveKeys(psk, a.clientNonce, s);
    if (!keys.ok()) return keys.err;
    a.keys = std::move(keys.value);
  }
  return a;
}

}  // namespace qx::kq1
