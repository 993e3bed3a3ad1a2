// The relay's side of the handshake: checks a request, chooses a session id
// and a server nonce, and builds the response and the session keys.
#pragma once

#include <functional>

#include "kq1/frame.h"

namespace qx::kq1 {

// Checks a request body (C + MAC) in constant time; returns C.
Result<Bytes> verifyHSReq(ByteView psk, ByteView body);

// The type-2 response frame for C, S and the session id.
Bytes buildHSResp(ByteView psk, ByteView clientNonce, ByteView serverNonce, uint32_t session);

struct Accepted {
  // False when the request's MAC did not verify: the response is then made
  // with this relay's key and no session exists, so the client learns that
  // the keys differ (ErrAuth) instead of waiting for a time-out.
  bool authentic = false;
  uint32_t session = 0;
  Bytes clientNonce;
  Bytes response;
  SessionKeys keys;  // set when authentic
};

// Answers one handshake request frame. sessionTaken tells which non-zero ids
// are in use. A frame that is not a well-formed request is an error (no answer).
Result<Accepted> respondHandshake(ByteView psk, ByteView requestFrame, const std::function<bool(uint32_t)>& sessionTaken);

}  // namespace qx::kq1
