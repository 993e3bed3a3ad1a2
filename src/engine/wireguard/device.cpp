/*
 * Carries IP packets through encrypted sessions with a fixed set of peers, and negotiates, renews
 * and retires the keys of those sessions. An outgoing packet picks its peer by destination prefix,
 * then is sealed under the current key pair or staged while a handshake runs. An incoming message
 * finds its session through indices_, the map shared by handshakes and key pairs, which must lose
 * an entry before the key pair it points to is freed. Sending and receiving arm or clear per-peer
 * timers, and tick acts on those that are due. Calls must not overlap, since they share indices_,
 * the peers and the out_ buffer without locks.
 */
#include "engine/wireguard/device.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/format.h"
#include "platform/net.h"

namespace qx::engine::wireguard {

Result<AllowedIP> AllowedIP::parse(const std::string& text) {
  auto bad = [&] { return Error::make(fmt("bad prefix %q", text)); };
  std::string ip = text;
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    ip = text.substr(0, slash);
    auto b = std::string_view(text).substr(slash + 1);
    unsigned v = 0;
    auto r = std::from_chars(b.data(), b.data() + b.size(), v);
    if (b.empty() || r.ec != std::errc() || r.ptr != b.data() + b.size()) return bad();
    bits = static_cast<int>(v);
  }
  auto a = net::Addr::fromIP(ip, 0);
  if (!a.ok()) return bad();
  auto bytes = a.value.ipBytes();
  AllowedIP out;
  out.len = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.addr);
  if (bits < 0) bits = out.len * 8;
  // The limit depends on the family: /33 is refused for IPv4 but fits IPv6.
  if (bits > out.len * 8) return bad();
  out.bits = bits;
  return out;
}

bool AllowedIP::contains(const uint8_t* ip, size_t ipLen) const {
  if (ipLen != len) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip, addr, static_cast<size_t>(full)) != 0) return false;
  // This return also keeps the code below from reading ip[full] past the end for a /32 or /128.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip[full] & mask) == (addr[full] & mask);
}

// One session's keys and counters. localIndex is what the peer writes into packets to us and is
// the key in indices_; remoteIndex is what we write into packets to the peer. indices_ holds a raw
// pointer to the pair, so it is freed through clearKeypair.
struct Device::Keypair {
  PacketCipher send, recv;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  uint32_t localIndex = 0, remoteIndex = 0;
  MonoTime created{};
  bool initiator = false;
};

// Everything kept for one configured peer. Packets go out under current. previous still opens
// packets that were under way when the keys changed, and next is a pair made as responder that the
// initiator has not yet used.
struct Device::Peer {
  PeerConfig cfg;
  PeerKeys keys;
  // The handshake under way, if any: this side's initiation awaiting its response.
  bool awaitingResponse = false;
  HandshakeState hs;
  std::optional<MonoTime> lastInitiationSent;
  // Retries since the last fresh initiation; tick gives up when this reaches
  // kMaxHandshakeAttempts.
  int attempts = 0;
  // Initiations received from the peer, against replay and floods.
  Timestamp lastTimestamp{};
  std::optional<MonoTime> lastInitiationReceived;
  // The cookie of the peer's last cookie reply, and mac1 of the last
  // handshake message sent, which such a reply answers.
  std::optional<Mac> cookie;
  MonoTime cookieAt{};
  Mac lastMac1{};
  // Without this flag a cookie reply arriving before any handshake message went out would be
  // checked against the zeroed lastMac1.
  bool sentMac1 = false;
  std::unique_ptr<Keypair> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;
  // Timers.
  std::optional<MonoTime> retransmitAt, keepaliveAt, newHandshakeAt, persistentAt, zeroAt;
  bool needAnotherKeepalive = false;
  // Set once the receive path has asked for a renewal of an ageing session, so later packets don't
  // ask again; the next completed handshake clears it.
  bool lastMinuteHandshake = false;
  PeerStats st;
  std::string lastProblem;
};

namespace {
bool due(const std::optional<MonoTime>& t, MonoTime now) { return t && *t <= now; }
// An unset time means "not running" and never wins over a set one.
void earliest(std::optional<MonoTime>& acc, const std::optional<MonoTime>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}
// Destination (to = true) or source address of an IP packet; false when too short.
bool packetAddr(const uint8_t* p, size_t len, bool to, const uint8_t** ip, size_t* ipLen) {
  if (len < 1) return false;
  int v = p[0] >> 4;
  // 20 and 40 bytes are the smallest IPv4 and IPv6 headers, so the address fields lie inside the
  // buffer once the length check passes.
  if (v == 4 && len >= 20) {
    *ip = p + (to ? 16 : 12);
    *ipLen = 4;
    return true;
  }
  if (v == 6 && len >= 40) {
    *ip = p + (to ? 24 : 8);
    *ipLen = 16;
    return true;
  }
  return false;
}
}  // namespace

// Fills in default sources of randomness and time, derives the identity and its MAC key, and
// builds one Peer per configured peer in the same order, so a peer's index equals its position in
// the configuration.
Device::Device(DeviceConfig cfg, Sink& sink) : cfg_(std::move(cfg)), sink_(sink) {
  if (!cfg_.random)
    cfg_.random = [](uint8_t* p, size_t n) {
      // The callback returns nothing, so a failed draw can't be reported; aborting keeps unfilled
      // bytes from being used as a key.
      if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
    };
  if (!cfg_.wallClock) cfg_.wallClock = [] { return std::chrono::system_clock::now(); };
  me_ = Identity::fromPrivate(cfg_.privateKey);
  myMac1Key_ = mac1KeyFor(me_.publicKey);
  for (auto& pc : cfg_.peers) {
    auto p = std::make_unique<Peer>();
    p->cfg = pc;
    p->keys = PeerKeys::make(pc.publicKey, pc.presharedKey);
    peers_.push_back(std::move(p));
  }
  // This must follow fromPrivate and PeerKeys::make above, which read these keys from cfg_.
  wipe(cfg_.privateKey.data(), cfg_.privateKey.size());
  for (auto& pc : cfg_.peers) wipe(pc.presharedKey.data(), pc.presharedKey.size());
  // Room for the largest usual datagram up front, so sendData's resize seldom has to reallocate.
  out_.reserve(65536);
}

// Key pairs go first through zeroPeer, while indices_ still exists; the long-lived keys are wiped
// after that.
Device::~Device() {
  for (size_t i = 0; i < peers_.size(); ++i) zeroPeer(i);
  for (auto& p : peers_) wipe(p->keys.presharedKey.data(), 32);
  wipe(me_.privateKey.data(), 32);
}

void Device::logf(LogLevel level, const std::string& msg) {
  if (cfg_.log) cfg_.log(level, msg);
}

// Only the last message is remembered: a repeat goes to the debug level, a different one warns
// again. handshakeComplete clears the memory.
void Device::problem(Peer& p, const std::string& msg) {
  if (p.lastProblem == msg) {
    logf(LogLevel::Debug, msg);
    return;
  }
  p.lastProblem = msg;
  logf(LogLevel::Warn, msg);
}

// Draws random indices until one is free. Zero is skipped because stats and dropIndex use it for
// "no index".
uint32_t Device::newIndex(IndexKind kind, size_t peer, Keypair* kp) {
  for (;;) {
    uint32_t idx = 0;
    cfg_.random(reinterpret_cast<uint8_t*>(&idx), sizeof idx);
    if (idx == 0 || indices_.count(idx)) continue;
    indices_[idx] = IndexEntry{kind, peer, kp};
    return idx;
  }
}

void Device::dropIndex(uint32_t index) {
  if (index) indices_.erase(index);
}

// The remainder by 334 gives 0 to 333 ms, so both ends of the range can occur.
std::chrono::milliseconds Device::jitter() {
  uint16_t r = 0;
  cfg_.random(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return std::chrono::milliseconds(r % (kMaxJitter.count() + 1));
}

// Clamps the random bytes as X25519 expects: the low three bits are cleared, the top bit is
// cleared and the one below it set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
Key Device::ephemeral() {
  Key k{};
  cfg_.random(k.data(), k.size());
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

// Used in both directions: to route outgoing packets and to check the source of incoming ones. The
// strict comparison lets the earlier peer win when two prefixes of equal length match, and
// starting at -1 lets a /0 prefix match.
int Device::peerFor(const uint8_t* ip, size_t ipLen) const {
  int best = -1, bestBits = -1;
  for (size_t i = 0; i < peers_.size(); ++i)
    for (const auto& a : peers_[i]->cfg.allowedIPs)
      if (a.bits > bestBits && a.contains(ip, ipLen)) {
        best = static_cast<int>(i);
        bestBits = a.bits;
      }
  return best;
}

// sessionUp says only that a current pair exists; its age and counter are not checked here. An
// out-of-range peer makes at() throw.
PeerStats Device::stats(size_t peer) const {
  const Peer& p = *peers_.at(peer);
  PeerStats s = p.st;
  s.sessionUp = p.current != nullptr;
  s.sendKeyIndex = p.current ? p.current->localIndex : 0;
  return s;
}

// A null pair is allowed and can't send. The caller must ask before each sendData, which does not
// check the limits itself.
bool Device::canSend(const Keypair* kp, MonoTime now) const {
  return kp && kp->sendCounter < kRejectAfterMessages && now - kp->created < kRejectAfterTime;
}

// --- sending ----------------------------------------------------------------------

bool Device::sendPacket(const uint8_t* packet, size_t len, MonoTime now) {
  const uint8_t* dst = nullptr;
  size_t dstLen = 0;
  if (!packetAddr(packet, len, true, &dst, &dstLen)) return false;
  int pi = peerFor(dst, dstLen);
  if (pi < 0) return false;
  Peer& p = *peers_[static_cast<size_t>(pi)];
  // The fast path needs an empty queue, or this packet would overtake older ones still staged.
  if (canSend(p.current.get(), now) && p.staged.empty()) {
    sendData(static_cast<size_t>(pi), *p.current, packet, len, now);
    // The initiator of a session renews it in time; the responder waits for it.
    Keypair& kp = *p.current;
    // Renewal starts at 120 s while the pair stays usable until 180 s, so traffic goes on during
    // the handshake. Every packet past 120 s gets here, but sendInitiation ignores calls less than
    // 5 s after the last initiation.
    if ((kp.initiator && now - kp.created >= kRekeyAfterTime) || kp.sendCounter >= kRekeyAfterMessages)
      sendInitiation(static_cast<size_t>(pi), now, false);
    return true;
  }
  stage(p, packet, len);
  sendStaged(static_cast<size_t>(pi), now);
  return true;
}

void Device::stage(Peer& p, const uint8_t* packet, size_t len) {
  // When the queue is full the oldest packet is lost, so the newest traffic survives a long
  // handshake.
  if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
  p.staged.emplace_back(packet, packet + len);
}

// Empties the queue in arrival order while the session allows it, and otherwise asks for a
// handshake; the packets stay queued and go out when a session comes up.
void Device::sendStaged(size_t pi, MonoTime now) {
  Peer& p = *peers_[pi];
  if (!canSend(p.current.get(), now)) {
    sendInitiation(pi, now, false);
    return;
  }
  // canSend is asked again for every packet, since each one advances the counter and may reach the
  // limit.
  while (!p.staged.empty() && canSend(p.current.get(), now)) {
    auto pkt = std::move(p.staged.front());
    p.staged.pop_front();
    sendData(pi, *p.current, pkt.data(), pkt.size(), now);
  }
  if (!p.staged.empty()) sendInitiation(pi, now, false);
}

void Device::sendKeepalive(size_t pi, MonoTime now) {
  Peer& p = *peers_[pi];
  // Staged packets prove liveness as well as an empty message would, so they go instead.
  if (!p.staged.empty()) {
    sendStaged(pi, now);
    return;
  }
  if (canSend(p.current.get(), now)) sendData(pi, *p.current, nullptr, 0, now);
  else sendInitiation(pi, now, false);
}

// Builds header, padded packet and tag in out_ and seals in place. A keepalive has len 0, so its
// datagram is just the header and the tag.
void Device::sendData(size_t pi, Keypair& kp, const uint8_t* packet, size_t len, MonoTime now) {
  Peer& p = *peers_[pi];
  size_t padded = (len + kPadding - 1) / kPadding * kPadding;
  const size_t mtu = static_cast<size_t>(std::max(cfg_.mtu, 0));
  // Padding stops at the MTU. With a kPadding of 16, 100 bytes grow to 112, but 1420 bytes would
  // grow to 1424 and are held to an MTU of 1420. A packet above the MTU gets no padding, so padded
  // is never below len and the memset length can't wrap.
  if (padded > mtu) padded = std::max(len, mtu);
  out_.resize(kDataHeaderSize + padded + kTagLen);
  uint8_t* o = out_.data();
  putHeader(o, kTypeData);
  storeLE32(o + kDataReceiverAt, kp.remoteIndex);
  // The counter is the nonce, so it moves on before anything else can happen; using a value twice
  // under one key would break the cipher.
  const uint64_t counter = kp.sendCounter++;
  storeLE64(o + kDataCounterAt, counter);
  if (len) std::memcpy(o + kDataHeaderSize, packet, len);
  std::memset(o + kDataHeaderSize + len, 0, padded - len);
  kp.send.seal(counter, o + kDataHeaderSize, padded, o + kDataHeaderSize);
  // The sink gets a view of out_, which the next sendData overwrites.
  sink_.sendToPeer(pi, o, out_.size());
  p.st.txPackets++;
  p.st.txBytes += padded;
  authenticatedSent(p, now);
  // Sent data should bring something back within 15 s plus jitter. The timer is armed only when
  // idle, so steady sending can't push it back; authenticatedReceived clears it.
  if (len > 0 && !p.newHandshakeAt) p.newHandshakeAt = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
}

// Writes mac1 before mac2, because mac2 also covers mac1. mac1 is kept because a cookie reply can
// be opened only with the mac1 of the message it answers.
void Device::sendHandshakeMessage(size_t pi, uint8_t* msg, size_t len, size_t macAt) {
  Peer& p = *peers_[pi];
  writeMac1(p.keys.mac1Key, msg, macAt);
  std::memcpy(p.lastMac1.data(), msg + macAt, 16);
  p.sentMac1 = true;
  std::optional<Mac> cookie;
  // A cookie older than its lifetime is stale: the peer has a new secret.
  if (p.cookie) cookie = p.cookie;
  writeMac2(cookie, msg, macAt);
  sink_.sendToPeer(pi, msg, len);
}

// Starts a handshake or repeats one. A fresh request is dropped within 5 s of the last initiation
// and resets the retry count; a retry from tick skips both.
void Device::sendInitiation(size_t pi, MonoTime now, bool retry) {
  Peer& p = *peers_[pi];
  if (!retry) {
    if (p.lastInitiationSent && now - *p.lastInitiationSent < kRekeyTimeout) return;
    p.attempts = 0;
  }
  // Runs before the message is built, so an initiation carries no cookie that is 120 s old or
  // more.
  if (p.cookie && now - p.cookieAt >= kCookieLifetime) p.cookie.reset();
  // Each initiation replaces the one before it. With its index gone, a late response to the old
  // one finds no entry and is ignored.
  if (p.awaitingResponse) dropIndex(p.hs.localIndex);
  p.hs.wipeSecrets();
  uint8_t msg[kInitiationSize];
  uint32_t index = newIndex(IndexKind::Handshake, pi, nullptr);
  Key eph = ephemeral();
  auto st = createInitiation(me_, p.keys, index, eph, tai64n(cfg_.wallClock()), msg);
  wipe(eph.data(), eph.size());
  if (!st.ok()) {
    dropIndex(index);
    p.awaitingResponse = false;
    problem(p, fmt("peer %s: %s", p.cfg.name, st.err.message()));
    return;
  }
  // The peer's copy is needed to process the response, so only the local one is wiped.
  p.hs = st.value;
  st.value.wipeSecrets();
  p.awaitingResponse = true;
  p.lastInitiationSent = now;
  p.st.initiationsSent++;
  sendHandshakeMessage(pi, msg, sizeof msg, kInitMac1At);
  authenticatedSent(p, now);
  // 5 s plus up to 333 ms; the jitter keeps two sides that started together from retrying in step.
  p.retransmitAt = now + kRekeyTimeout + jitter();
}

void Device::connect(size_t peer, MonoTime now) {
  Peer& p = *peers_.at(peer);
  if (canSend(p.current.get(), now) || p.awaitingResponse) return;
  sendInitiation(peer, now, false);
}

// --- receiving ----------------------------------------------------------------------

void Device::receive(uint8_t* data, size_t len, MonoTime now) {
  // The type is one byte followed by three zero bytes. The exact size checks below are what let
  // the handshake handlers read fixed offsets without being given a length.
  if (len < 4 || data[1] || data[2] || data[3]) return;
  switch (data[0]) {
    case kTypeData:
      if (len >= kMinDataSize) onData(data, len, now);
      return;
    case kTypeInitiation:
      if (len == kInitiationSize) onInitiation(data, now);
      return;
    case kTypeResponse:
      if (len == kResponseSize) onResponse(data, now);
      return;
    case kTypeCookieReply:
      if (len == kCookieReplySize) onCookieReply(data, now);
      return;
    default: return;
  }
}

// Answers a peer's initiation as responder: check mac1, decrypt, find the peer, refuse replays,
// then send the response and hold the new keys in next.
void Device::onInitiation(uint8_t* data, MonoTime now) {
  // mac1 is a cheap hash, so messages made without our public key are dropped before any X25519
  // work.
  if (!checkMac1(myMac1Key_, data, kInitMac1At)) return;
  auto r = consumeInitiation(me_, data);
  if (!r.ok()) return;
  size_t pi = peers_.size();
  // Goes through all peers without stopping and compares in constant time, so timing does not tell
  // which one matched. pi staying at peers_.size() means none did.
  for (size_t i = 0; i < peers_.size(); ++i)
    if (CRYPTO_memcmp(peers_[i]->keys.publicKey.data(), r.value.remoteStatic.data(), 32) == 0) pi = i;
  if (pi == peers_.size()) {
    r.value.state.wipeSecrets();
    return;  // not one of our peers
  }
  Peer& p = *peers_[pi];
  // TAI64N compares as bytes: an older or repeated timestamp is a replay.
  if (std::memcmp(r.value.timestamp.data(), p.lastTimestamp.data(), p.lastTimestamp.size()) <= 0 ||
      (p.lastInitiationReceived && now - *p.lastInitiationReceived < kMinInitiationGap)) {
    r.value.state.wipeSecrets();
    return;
  }
  // Stored only once the message has passed both checks, so a refused initiation can't move the
  // replay limit. It starts at zero, which any real timestamp exceeds.
  p.lastTimestamp = r.value.timestamp;
  p.lastInitiationReceived = now;
  authenticatedReceived(p, now);

  uint8_t msg[kResponseSize];
  Keypair* slot = nullptr;
  auto kp = std::make_unique<Keypair>();
  slot = kp.get();
  // The index goes into the response, so it has to be reserved before the message is made.
  uint32_t index = newIndex(IndexKind::Keypair, pi, slot);
  Key eph = ephemeral();
  auto keys = createResponse(p.keys, r.value.state, index, eph, msg);
  wipe(eph.data(), eph.size());
  if (!keys.ok()) {
    // kp is freed on return, so its entry, which holds a raw pointer to it, has to go first.
    dropIndex(index);
    r.value.state.wipeSecrets();
    return;
  }
  // The new pair waits as "next" until the initiator's first data packet confirms it.
  kp->send = PacketCipher(keys.value.send);
  kp->recv = PacketCipher(keys.value.recv);
  kp->localIndex = index;
  kp->remoteIndex = r.value.state.remoteIndex;
  kp->created = now;
  kp->initiator = false;
  wipe(keys.value.send.data(), 32);
  wipe(keys.value.recv.data(), 32);
  r.value.state.wipeSecrets();
  // An earlier pair the initiator never confirmed is given up; current stays in use meanwhile.
  clearKeypair(p.next);
  p.next = std::move(kp);
  sendHandshakeMessage(pi, msg, sizeof msg, kRespMac1At);
  authenticatedSent(p, now);
  // If no later handshake moves this on, the peer's keys are erased after 540 s (three times 180).
  p.zeroAt = now + 3 * kRejectAfterTime;
}

void Device::onResponse(uint8_t* data, MonoTime now) {
  if (!checkMac1(myMac1Key_, data, kRespMac1At)) return;
  auto it = indices_.find(loadLE32(data + kRespReceiverAt));
  // The receiver index must belong to a handshake; the index of an established session is refused
  // here.
  if (it == indices_.end() || it->second.kind != IndexKind::Handshake) return;
  const size_t pi = it->second.peer;
  Peer& p = *peers_[pi];
  // Only the latest initiation may be answered, and only once, since awaitingResponse is cleared
  // on success.
  if (!p.awaitingResponse || p.hs.localIndex != it->first) return;
  auto keys = consumeResponse(me_, p.keys, p.hs, data);
  // A failure leaves the handshake and its retransmit timer as they are, so a forged response
  // can't stop a real one that comes later.
  if (!keys.ok()) {
    p.st.rejectedPackets++;
    problem(p, fmt("peer %s: the handshake response does not authenticate: the pre-shared key (or this "
                   "side's key) differs from the peer's",
                   p.cfg.name));
    return;
  }
  p.awaitingResponse = false;
  // Each retry replaces the handshake's index, so the accepted response belongs to the latest
  // initiation and this difference is a true round trip.
  if (p.lastInitiationSent)
    p.st.lastHandshakeRtt = std::chrono::duration_cast<std::chrono::microseconds>(now - *p.lastInitiationSent);
  // Has to come before wipeSecrets, since it takes both indices from p.hs.
  installKeypair(pi, keys.value, p.hs, true, now);
  wipe(keys.value.send.data(), 32);
  wipe(keys.value.recv.data(), 32);
  p.hs.wipeSecrets();
  authenticatedReceived(p, now);
  handshakeComplete(p, now);
  // The responder uses the new keys only after a packet under them arrives.
  sendKeepalive(pi, now);
}

void Device::onCookieReply(const uint8_t* data, MonoTime now) {
  auto it = indices_.find(loadLE32(data + kCookieReceiverAt));
  // Either kind of entry will do: a cookie may answer an initiation (handshake index) or a
  // response (key pair index).
  if (it == indices_.end()) return;
  Peer& p = *peers_[it->second.peer];
  if (!p.sentMac1) return;
  auto cookie = openCookieReply(p.keys, p.lastMac1, data);
  if (!cookie.ok()) return;
  // Only stored: nothing is resent here, and the next handshake message picks it up.
  p.cookie = cookie.value;
  p.cookieAt = now;
  logf(LogLevel::Info, fmt("peer %s is under load and sent a cookie; the next handshake carries it", p.cfg.name));
}

// Opens a transport packet in place, confirms a waiting session, updates the timers, and delivers
// the inner packet if its length and source hold up.
void Device::onData(uint8_t* data, size_t len, MonoTime now) {
  auto it = indices_.find(loadLE32(data + kDataReceiverAt));
  if (it == indices_.end() || it->second.kind != IndexKind::Keypair) return;
  const size_t pi = it->second.peer;
  Peer& p = *peers_[pi];
  // The pointer is valid as long as the entry exists, because clearKeypair erases the entry before
  // it frees the pair.
  Keypair* kp = it->second.keypair;
  if (now - kp->created >= kRejectAfterTime) return;
  const uint64_t counter = loadLE64(data + kDataCounterAt);
  uint8_t* body = data + kDataHeaderSize;
  const size_t sealedLen = len - kDataHeaderSize;
  if (!kp->recv.open(counter, body, sealedLen, body)) {
    p.st.rejectedPackets++;
    return;
  }
  // Checked only after the packet has authenticated; otherwise a forged counter could advance the
  // window and shut out genuine packets.
  if (!kp->replay.accept(counter, kRejectAfterMessages)) {
    p.st.replaysDropped++;
    return;
  }
  const size_t plainLen = sealedLen - kTagLen;
  if (p.next && kp == p.next.get()) {
    // The initiator confirmed the session: it becomes the one to send with.
    clearKeypair(p.previous);
    // The old pair is kept to open packets still under way. Moving a unique_ptr leaves the object
    // where it is, so kp and the pointers in indices_ stay valid.
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    handshakeComplete(p, now);
    if (!p.staged.empty()) sendStaged(pi, now);
  }
  p.st.rxPackets++;
  p.st.rxBytes += plainLen;
  authenticatedReceived(p, now);
  // From 165 s on (180 - 10 - 5) a received packet makes the initiator renew. The check at 120 s
  // runs only when sending, so a side that mostly receives depends on this one.
  if (p.current && p.current->initiator && !p.lastMinuteHandshake &&
      now - p.current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    p.lastMinuteHandshake = true;
    sendInitiation(pi, now, false);
  }
  // Keepalives count as received traffic but start no reply timer, or two idle peers would answer
  // each other forever.
  if (plainLen == 0) return;  // keepalive
  // Data: answer with a keepalive if nothing else goes back in time.
  if (!p.keepaliveAt) p.keepaliveAt = now + kKeepaliveTimeout;
  else p.needAnotherKeepalive = true;

  size_t ipLen = 0;
  int v = body[0] >> 4;
  // The sender's zero padding is still attached, so the real length comes from the IP header: the
  // total length for IPv4, 40 plus the payload length for IPv6. Bytes 0x05 0xDC give 1500.
  if (v == 4 && plainLen >= 20) ipLen = static_cast<size_t>(body[2]) << 8 | body[3];
  else if (v == 6 && plainLen >= 40) ipLen = 40 + (static_cast<size_t>(body[4]) << 8 | body[5]);
  if (ipLen == 0 || ipLen > plainLen) {
    p.st.rejectedPackets++;
    return;
  }
  // An IPv4 total length below 20 makes packetAddr fail and leaves srcLen at 0. No 4- or 16-byte
  // prefix matches that, so the source check rejects the packet.
  const uint8_t* src = nullptr;
  size_t srcLen = 0;
  packetAddr(body, ipLen, false, &src, &srcLen);
  // A peer may only send from the addresses it is allowed.
  if (peerFor(src, srcLen) != static_cast<int>(pi)) {
    p.st.rejectedPackets++;
    return;
  }
  // Passes on ipLen bytes, which leaves the padding out.
  sink_.deliver(body, ipLen);
}

// --- sessions and timers ------------------------------------------------------------

void Device::installKeypair(size_t pi, const TransportKeys& keys, const HandshakeState& hs, bool initiator, MonoTime now) {
  // Puts a finished handshake's keys in place as current. Used on the initiator's side, which may
  // send at once because the response has already proved the peer.
  Peer& p = *peers_[pi];
  auto kp = std::make_unique<Keypair>();
  kp->send = PacketCipher(keys.send);
  kp->recv = PacketCipher(keys.recv);
  kp->remoteIndex = hs.remoteIndex;
  kp->created = now;
  kp->initiator = initiator;
  // The peer addresses the session by the index of the handshake that made it.
  kp->localIndex = hs.localIndex;
  // Turns the handshake's entry into a key pair entry under the same number, so the index must not
  // be dropped when the handshake ends.
  indices_[hs.localIndex] = IndexEntry{IndexKind::Keypair, pi, kp.get()};
  // With an unconfirmed pair waiting, that one becomes previous, since the peer may still send
  // under it, and the older current is dropped.
  if (p.next) {
    clearKeypair(p.previous);
    p.previous = std::move(p.next);
    clearKeypair(p.current);
  } else {
    // Clear before moving: plain assignment would free the old pair but leave its index pointing
    // at freed memory.
    clearKeypair(p.previous);
    p.previous = std::move(p.current);
  }
  p.current = std::move(kp);
  p.zeroAt = now + 3 * kRejectAfterTime;
}

// Use this rather than reset() alone, so no entry in indices_ outlives its pair. An empty slot is
// fine.
void Device::clearKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

// Drops all key pairs and any pending handshake. Staged packets, timers and statistics stay, so
// later traffic starts a new handshake.
void Device::zeroPeer(size_t pi) {
  Peer& p = *peers_[pi];
  clearKeypair(p.current);
  clearKeypair(p.previous);
  clearKeypair(p.next);
  if (p.awaitingResponse) dropIndex(p.hs.localIndex);
  p.awaitingResponse = false;
  p.hs.wipeSecrets();
}

// Reached when the initiator accepts a response, or when the responder opens the first packet
// under the new keys.
void Device::handshakeComplete(Peer& p, MonoTime now) {
  p.retransmitAt.reset();
  p.attempts = 0;
  p.lastMinuteHandshake = false;
  p.st.handshakes++;
  p.st.lastHandshake = now;
  // The counter was raised just above, so 1 means the first handshake. That one and a recovery
  // after a problem are logged as info, routine renewals as debug.
  if (!p.lastProblem.empty() || p.st.handshakes == 1)
    logf(LogLevel::Info, fmt("peer %s: handshake complete", p.cfg.name));
  else logf(LogLevel::Debug, fmt("peer %s: handshake complete", p.cfg.name));
  p.lastProblem.clear();
}

// Anything authentic from the peer proves it is alive, so the pending new handshake is called off.
void Device::authenticatedReceived(Peer& p, MonoTime now) {
  p.newHandshakeAt.reset();
  if (p.cfg.persistentKeepalive.count() > 0) p.persistentAt = now + p.cfg.persistentKeepalive;
}

// Whatever was just sent also serves as a keepalive, so the pending one is cancelled and the
// persistent interval starts over.
void Device::authenticatedSent(Peer& p, MonoTime now) {
  p.keepaliveAt.reset();
  p.needAnotherKeepalive = false;
  if (p.cfg.persistentKeepalive.count() > 0) p.persistentAt = now + p.cfg.persistentKeepalive;
}

// Each timer is cleared before its action runs, because the action may arm it again, as
// sendInitiation does with retransmitAt.
void Device::tick(MonoTime now) {
  for (size_t pi = 0; pi < peers_.size(); ++pi) {
    Peer& p = *peers_[pi];
    if (due(p.retransmitAt, now)) {
      p.retransmitAt.reset();
      // The limit is 90 s / 5 s = 18. The first initiation counts as attempt 0, so 19 go out
      // before this branch runs, which is why the message adds 1.
      if (p.attempts >= kMaxHandshakeAttempts) {
        problem(p, fmt("peer %s: no handshake after %d attempts; giving up until there is traffic again", p.cfg.name,
                       p.attempts + 1));
        p.keepaliveAt.reset();
        // Without a session the staged packets have nowhere to go, and by now they are stale.
        p.staged.clear();
        if (p.awaitingResponse) dropIndex(p.hs.localIndex);
        p.awaitingResponse = false;
        // An erase time already set is left alone, so failed handshakes don't lengthen the life of
        // old keys.
        if (!p.zeroAt) p.zeroAt = now + 3 * kRejectAfterTime;
      } else {
        p.attempts++;
        // One line says why; a cause already reported (a response that did
        // not authenticate) is not buried under retry lines.
        const std::string why =
            fmt("peer %s: no handshake response within %s (is the peer up, and are "
                "the keys right?); retrying",
                p.cfg.name, std::chrono::duration_cast<std::chrono::seconds>(kRekeyTimeout));
        if (p.lastProblem.empty()) problem(p, why);
        else logf(LogLevel::Debug, why);
        // As a retry this keeps the attempt count, which a fresh start would set back to 0.
        sendInitiation(pi, now, true);
      }
    }
    if (due(p.keepaliveAt, now)) {
      p.keepaliveAt.reset();
      sendKeepalive(pi, now);
      if (p.needAnotherKeepalive) {
        p.needAnotherKeepalive = false;
        p.keepaliveAt = now + kKeepaliveTimeout;
      }
    }
    if (due(p.newHandshakeAt, now)) {
      p.newHandshakeAt.reset();
      logf(LogLevel::Debug, fmt("peer %s: nothing heard back for %s, handshaking again", p.cfg.name,
                                std::chrono::duration_cast<std::chrono::seconds>(kKeepaliveTimeout + kRekeyTimeout)));
      sendInitiation(pi, now, false);
    }
    if (due(p.persistentAt, now)) {
      p.persistentAt.reset();
      // Sending re-arms persistentAt through authenticatedSent, which keeps the interval going.
      if (p.cfg.persistentKeepalive.count() > 0) sendKeepalive(pi, now);
    }
    if (due(p.zeroAt, now)) {
      p.zeroAt.reset();
      zeroPeer(pi);
    }
  }
}

// The smallest timer over all peers. It may already lie in the past if tick has not run since it
// came due.
std::optional<MonoTime> Device::nextDeadline() const {
  std::optional<MonoTime> t;
  for (const auto& p : peers_) {
    earliest(t, p->retransmitAt);
    earliest(t, p->keepaliveAt);
    earliest(t, p->newHandshakeAt);
    earliest(t, p->persistentAt);
    earliest(t, p->zeroAt);
  }
  return t;
}

}  // namespace qx::engine::wireguard
