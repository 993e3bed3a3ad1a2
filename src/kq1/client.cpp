#include "kq1/client.h"

namespace qx::kq1 {

Client::Client(net::Socket sock, bool tcp) : sock_(std::move(sock)), tcp_(tcp), rec_(sock_) {}

std::shared_ptr<Client> Client::start(net::Socket sock, bool tcp, uint32_t session, const SessionKeys& keys) {
  std::shared_ptr<Client> c(new Client(std::move(sock), tcp));
  Client* self = c.get();
  EndpointConfig cfg;
  cfg.session = session;
  cfg.c2s = keys.c2s;
  cfg.s2c = keys.s2c;
  cfg.client = true;
  cfg.maxFrame = tcp ? kMaxRecord : kMaxDatagram;
  if (tcp) cfg.write = [self](ByteView f) { return self->rec_.write(f); };
  else cfg.write = [self](ByteView f) { return self->sock_.send(f.data(), f.size()); };
  // Datagrams and messages share the queue. Reliable messages come only when
  // the queue has room for them (the reader is its only producer), so none is
  // ever lost here; a full queue holds the peer back through its window.
  // Both are called by the reader, inside a burst.
  cfg.onData = [self](bool reliable, Bytes p) { self->takeLocked(reliable, std::move(p)); };
  cfg.accepts = [self](std::span<const ByteView> run) { return self->acceptsLocked(run); };
  cfg.hasRoom = [self] { return self->hasRoomAgain(); };
  cfg.onClose = [self] { self->onEndpointClosed(); };
  c->ep_ = newEndpoint(std::move(cfg));
  c->reader_ = std::thread([self] {
    if (self->tcp_) self->readTCP();
    else self->readUDP();
    self->readerDone_ = true;
  });
  return c;
}

Client::~Client() {
  Close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  ep_.reset();  // joins the timer before the socket goes away
}

void Client::onEndpointClosed() {
  closing_ = true;
  // Wakes the reader; the descriptor itself is released once the reader has
  // ended, so it can never be reused under a running read.
  sock_.shutdownBoth();
  ch_.close();
}

void Client::setReceiver(Receiver* r) {
  std::lock_guard<std::mutex> l(deliverMu_);
  receiver_ = r;
  if (!r) return;
  std::vector<Bytes> queued;
  ch_.takeQueued(queued, SIZE_MAX);
  for (auto& p : queued) r->take(false, std::move(p));
  if (!queued.empty()) r->burstDone();
  if (ended_) r->ended();
}

bool Client::acceptsLocked(std::span<const ByteView> run) {
  if (receiver_) return receiver_->accepts(run);
  size_t bytes = 0;
  for (const auto& m : run) bytes += m.size();
  if (ch_.fits(run.size(), bytes)) return true;
  refusedMessages_ = run.size();
  refusedBytes_ = bytes;
  return false;
}

bool Client::hasRoomAgain() {
  std::lock_guard<std::mutex> l(deliverMu_);
  return !receiver_ && ch_.fits(refusedMessages_, refusedBytes_);
}

void Client::takeLocked(bool reliable, Bytes p) {
  if (receiver_) receiver_->take(reliable, std::move(p));
  else if (reliable) ch_.pushAdmitted(std::move(p), Chan<Bytes>::Wake::Later);
  else ch_.tryPush(std::move(p), Chan<Bytes>::Wake::Later);
}

void Client::endBurstLocked() {
  if (receiver_) receiver_->burstDone();
  else ch_.wake();
}

void Client::deliverLocked(ByteView raw, bool ackLater) { ep_->handleRaw(raw, systemClock().now(), ackLater); }

void Client::readUDP() {
  Bytes buf(kReadBuffer);
  for (;;) {
    auto n = sock_.recv(buf.data(), buf.size());
    if (!n.ok() || closing_) break;
    std::lock_guard<std::mutex> l(deliverMu_);
    deliverLocked(ByteView(buf.data(), n.value), true);
    // The frames that arrived meanwhile are taken now and answered with one
    // ack: it carries all the separate ones would have, and a busy session
    // then costs one ack per burst instead of one per frame, and one wake-up
    // of the consumer. A failed read here shows again in the blocking read
    // above.
    for (size_t taken = 1; taken < kReadBatch && !closing_; ++taken) {
      bool got = false;
      auto m = net::recvFromNow(sock_, buf.data(), buf.size(), nullptr, &got);
      if (!m.ok() || !got) break;
      deliverLocked(ByteView(buf.data(), m.value), true);
    }
    ep_->flushAck();
    endBurstLocked();
  }
  endReader();
}

void Client::readTCP() {
  for (;;) {
    auto rec = readRec(sock_);
    if (!rec.ok() || closing_) break;
    std::lock_guard<std::mutex> l(deliverMu_);
    deliverLocked(rec.value, false);
    endBurstLocked();
  }
  endReader();
}

void Client::endReader() {
  ep_->Close();
  std::lock_guard<std::mutex> l(deliverMu_);
  ended_ = true;
  if (receiver_) receiver_->ended();
}

Result<ClientPtr> Dial(const std::string& addr, ByteView psk) {
  auto c = DialUDP(addr, psk);
  if (c.ok()) return c;
  return DialTCP(addr, psk);
}

Result<ClientPtr> DialUDP(const std::string& addr, ByteView psk) {
  auto to = resolveHostPort(addr);
  if (!to.ok()) return to.err;
  auto sock = net::udpConnect(to.value);
  if (!sock.ok()) return sock.err;
  // A larger buffer rides out bursts; the system may grant less, or refuse,
  // and the session still works with the buffer it has.
  (void)sock.value.setRecvBuffer(kUDPRecvBuffer);

  const Bytes cNonce = randomBytes(kNonceLen);
  const Bytes req = plainFrame(kTypeHSReq, 0, hsReqPayload(psk, cNonce));
  Bytes buf(kReadBuffer);
  bool done = false;
  uint32_t session = 0;
  Bytes sNonce;
  // Without its time limit the read below could wait forever.
  if (auto e = sock.value.setRecvTimeout(kUDPAttemptWait)) return e;
  for (int attempt = 0; attempt < kUDPAttempts && !done; ++attempt) {
    if (auto e = sock.value.send(req.data(), req.size())) return e;
    auto n = sock.value.recv(buf.data(), buf.size());
    if (!n.ok()) continue;  // the deadline, or a refusal reported by the system
    auto h = parseHeader(ByteView(buf.data(), n.value));
    if (!h.ok() || h.value.typ != kTypeHSResp) continue;
    auto s = verifyHSResp(psk, cNonce, h.value.session, h.value.body);
    if (!s.ok()) continue;
    session = h.value.session;
    sNonce = std::move(s.value);
    done = true;
  }
  if (!done) return Error::make("kq1: UDP 握手超时");
  // With the limit left in place the reader would take a quiet moment for
  // the end of the session.
  if (auto e = sock.value.setRecvTimeout(net::Millis(0))) return e;
  auto keys = deriveKeys(psk, cNonce, sNonce);
  if (!keys.ok()) return keys.err;
  return Client::start(std::move(sock.value), false, session, keys.value);
}

Result<ClientPtr> DialTCP(const std::string& addr, ByteView psk) {
  auto to = resolveHostPort(addr);
  if (!to.ok()) return to.err;
  auto conn = net::tcpConnect(to.value, kTCPHandshakeLimit);
  if (!conn.ok()) return conn.err;
  // Only delays small records if refused; the session works either way.
  (void)conn.value.setNoDelay(true);

  const Bytes cNonce = randomBytes(kNonceLen);
  const Bytes req = plainFrame(kTypeHSReq, 0, hsReqPayload(psk, cNonce));
  if (auto e = writeRec(conn.value, req)) return e;
  // Without its time limit the read below could wait forever; with the limit
  // left in place the reader would take a quiet moment for the end.
  if (auto e = conn.value.setRecvTimeout(kTCPHandshakeLimit)) return e;
  auto rec = readRec(conn.value);
  if (!rec.ok()) return rec.err;
  if (auto e = conn.value.setRecvTimeout(net::Millis(0))) return e;
  auto h = parseHeader(rec.value);
  if (!h.ok() || h.value.typ != kTypeHSResp) return Error::make("kq1: TCP 握手响应非法");
  auto s = verifyHSResp(psk, cNonce, h.value.session, h.value.body);
  if (!s.ok()) return s.err;
  auto keys = deriveKeys(psk, cNonce, s.value);
  if (!keys.ok()) return keys.err;
  return Client::start(std::move(conn.value), true, h.value.session, keys.value);
}

}  // namespace qx::kq1
