// The Noise_IKpsk2 handshake of the protocol, as pure functions: the caller
// supplies ephemeral keys, indices and timestamps, so the same inputs always
// give the same bytes. Also the two MACs every handshake message carries and
// the cookie reply that lets a loaded responder ask for the second one.
#pragma once

#include <optional>

#include "engine/wireguard/crypto.h"
#include "engine/wireguard/messages.h"

namespace qx::engine::wireguard {

// The long-term keys of this side.
struct Identity {
  Key privateKey{};
  Key publicKey{};
  static Identity fromPrivate(const Key& priv);
};

// What this side knows of a peer, with the values derived from its key.
struct PeerKeys {
  Key publicKey{};
  Key presharedKey{};  // all zero when none is configured
  Key mac1Key{};       // HASH("mac1----" || public key): MAC key of messages sent to the peer
  Key cookieKey{};     // HASH("cookie--" || public key): opens the peer's cookie replies
  static PeerKeys make(const Key& publicKey, const Key& presharedKey);
};

// The values carried from one handshake message to the next.
struct HandshakeState {
  Key chainingKey{};
  Key hash{};
  Key localEphemeral{};   // private
  Key remoteEphemeral{};  // public
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  void wipeSecrets();
};

// The key pair of a finished handshake.
struct TransportKeys {
  Key send{};
  Key recv{};
};

// Initiator: the initiation message (mac1 and mac2 left zero) and the state
// to consume the response with.
Result<HandshakeState> createInitiation(const Identity& me, const PeerKeys& peer, uint32_t senderIndex,
                                        const Key& ephemeralPrivate, const Timestamp& now, uint8_t out[kInitiationSize]);

// Responder: who sent an initiation, when, and the state to answer it with.
// The caller looks the static key up among its peers, checks the timestamp
// is newer than the last one seen from that peer, and then mixes in the
// peer's pre-shared key through createResponse.
struct ReceivedInitiation {
  Key remoteStatic{};
  Timestamp timestamp{};
  HandshakeState state;
};
Result<ReceivedInitiation> consumeInitiation(const Identity& me, const uint8_t msg[kInitiationSize]);

// Responder: the response (macs left zero) and the transport keys.
Result<TransportKeys> createResponse(const PeerKeys& peer, HandshakeState& st, uint32_t senderIndex,
                                     const Key& ephemeralPrivate, uint8_t out[kResponseSize]);

// Initiator: checks the response against the state and gives the transport keys.
Result<TransportKeys> consumeResponse(const Identity& me, const PeerKeys& peer, HandshakeState& st,
                                      const uint8_t msg[kResponseSize]);

// MACs. `macAt` is where mac1 starts; mac2 follows it.
void writeMac1(const Key& mac1Key, uint8_t* msg, size_t macAt);
bool checkMac1(const Key& mac1Key, const uint8_t* msg, size_t macAt);
// mac2 keyed with a cookie; none leaves it zero.
void writeMac2(const std::optional<Mac>& cookie, uint8_t* msg, size_t macAt);

// Initiator: the cookie of a cookie reply, given mac1 of the message it answers.
Result<Mac> openCookieReply(const PeerKeys& peer, const Mac& lastMac1, const uint8_t msg[kCookieReplySize]);
// Responder side of the same, for completeness of the format (and its tests).
void sealCookieReply(const Key& myCookieKey, uint32_t receiverIndex, const uint8_t nonce24[24], const Mac& cookie,
                     const Mac& mac1, uint8_t out[kCookieReplySize]);

// HASH("mac1----" || key) and HASH("cookie--" || key).
Key mac1KeyFor(const Key& publicKey);
Key cookieKeyFor(const Key& publicKey);

}  // namespace qx::engine::wireguard
