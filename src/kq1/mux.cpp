#include "kq1/mux.h"

#include "common/format.h"

namespace qx::kq1 {

Bytes muxFrame(uint8_t tag, uint32_t id, ByteView payload) {
  Bytes out(5 + payload.size());
  out[0] = tag;
  putU32(out.data() + 1, id);
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

// ---- streams ----

void MuxStream::signalOK() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ok_ = true;
  }
  cv_.notify_all();
}

void MuxStream::signalFailed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    failed_ = true;
  }
  cv_.notify_all();
}

void MuxStream::closeRecv() {
  std::lock_guard<std::mutex> l(mu_);
  if (recvClosed_) return;
  recvClosed_ = true;
  recvd_.close();
}

bool MuxStream::push(Bytes b, Dur wait) {
  // The queue refuses items once closed, so no lock is needed against closeRecv.
  return recvd_.pushFor(std::move(b), wait) != Chan<Bytes>::Push::Full;
}

Error MuxStream::Send(ByteView b) {
  bool urgent = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sendClosed_) return Error::make("kq1: 流已关闭发送");
    urgent = thin_.add(b.size(), clock().now());
  }
  auto m = m_.lock();
  if (!m) return ErrMuxDead;
  return m->sendReliable(muxFrame(kMuxData, id_, b), urgent);
}

Error MuxStream::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sendClosed_) return {};
    sendClosed_ = true;
  }
  Error err = ErrMuxDead;
  if (auto m = m_.lock()) {
    err = m->sendReliable(muxFrame(kMuxClose, id_));
    m->forget(id_);
  }
  closeRecv();
  return err;
}

// ---- multiplexer ----

std::shared_ptr<Mux> Mux::start(ClientPtr c, MuxOptions opts) {
  std::shared_ptr<Mux> m(new Mux(std::move(c), opts));
  Mux* self = m.get();
  m->serveT_ = std::thread([self] { self->serve(); });
  m->keepT_ = std::thread([self] { self->keepalive(); });
  return m;
}

Result<MuxPtr> DialMux(const std::string& addr, ByteView psk, MuxOptions opts) {
  auto c = Dial(addr, psk);
  if (!c.ok()) return c.err;
  return Mux::start(std::move(c.value), opts);
}

Mux::~Mux() {
  abort();
  for (auto* t : {&serveT_, &keepT_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

bool Mux::Dead() const {
  std::lock_guard<std::mutex> l(mu_);
  return isDead_;
}

Error Mux::sendReliable(ByteView p, bool urgent) {
  for (;;) {
    Error e = c_->SendReliable(p, urgent);
    if (!errorIs(e, ErrWindowFull)) return e;
    // At most the 2 ms pause between tries; sooner when an ack frees room.
    c_->endpoint().waitForWindow(std::chrono::milliseconds(2), urgent);
  }
}

void Mux::forget(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  streams_.erase(id);
}

MuxStreamPtr Mux::lookup(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Result<MuxStreamPtr> Mux::Open(const std::string& target) {
  MuxStreamPtr s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (isDead_) return ErrMuxDead;
    uint32_t id = ++nextID_;
    s = std::make_shared<MuxStream>(id, weak_from_this());
    streams_[id] = s;
  }
  const auto* t = reinterpret_cast<const uint8_t*>(target.data());
  // A new stream's open is small and someone waits for it: urgent.
  if (Error e = sendReliable(muxFrame(kMuxOpen, s->id(), ByteView(t, target.size())), true)) {
    forget(s->id());
    return e;
  }
  bool ok = false, failed = false;
  {
    std::unique_lock<std::mutex> l(s->mu_);
    s->cv_.wait_for(l, opts_.openTimeout, [&] { return s->ok_ || s->failed_; });
    ok = s->ok_;
    failed = s->failed_;
  }
  // Death fires every stream's failure too, so it is tested first.
  if (Dead()) {
    forget(s->id());
    return ErrMuxDead;
  }
  if (failed) {
    forget(s->id());
    return Error::make(fmt("kq1: mux 远端拨 %s 失败", target));
  }
  if (ok) return s;
  forget(s->id());
  return errorf("kq1: mux 打开 %s 超时: %w", target, ErrMuxTimeout);
}

void Mux::serve() {
  while (auto p = c_->Recv().pop()) {
    Bytes& m = *p;
    if (m.size() == 1 && m[0] == kMuxPing) {
      pong_.tryPush(1);
      continue;
    }
    if (m.size() < 5) continue;
    auto s = lookup(getU32(m.data() + 1));
    if (!s) continue;
    switch (m[0]) {
      case kMuxOpenOK:
        s->signalOK();
        break;
      case kMuxData:
        // A reader that does not keep up holds back the whole session (the
        // peer's window fills), never loses bytes; one that stalls is cut off.
        // The stream's bytes stay where they are, less the tag and the id.
        m.erase(m.begin(), m.begin() + 5);
        if (!s->push(std::move(m), opts_.streamStall)) reset(s);
        break;
      case kMuxClose:
        s->signalFailed();
        s->closeRecv();
        break;
      default:
        break;
    }
  }
  // The session has ended: without this the streams would wait for the next
  // keepalive tick to learn it.
  abort();
}

void Mux::reset(const MuxStreamPtr& s) {
  s->reset_ = true;
  s->closeRecv();
  // Tells the relay, so it stops sending for this stream; if even that
  // cannot be sent the session is failing, and its end closes every stream.
  (void)s->Close();
}

void Mux::keepalive() {
  int missed = 0;
  const uint8_t ping[1] = {kMuxPing};
  for (;;) {
    if (dead_.waitFor(opts_.keepaliveEvery)) return;
    if (c_->Send(ByteView(ping, 1))) {
      abort();
      return;
    }
    char sig = 0;
    switch (pong_.popFor(opts_.pongWait, &sig)) {
      case Chan<char>::Status::Item:
        missed = 0;
        break;
      case Chan<char>::Status::Closed:
        return;  // dead
      case Chan<char>::Status::Timeout:
        if (++missed >= 2) {
          abort();
          return;
        }
        break;
    }
  }
}

void Mux::abort() {
  std::vector<MuxStreamPtr> snapshot;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (isDead_) return;
    isDead_ = true;
    dead_.stop();
    for (auto& [id, s] : streams_) snapshot.push_back(s);
  }
  pong_.close();
  for (auto& s : snapshot) {
    s->signalFailed();
    s->closeRecv();
  }
  c_->Close();
}

}  // namespace qx::kq1
