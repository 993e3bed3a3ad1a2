#include "kq1/mux.h"

#include <algorithm>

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

Error MuxStream::Send(ByteView b) {
  bool urgent = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sendClosed_) return Error::make("kq1: 流已关闭发送");
    urgent = thin_.add(b.size(), systemClock().now());
  }
  auto m = m_.lock();
  if (!m) return ErrMuxDead;
  return m->sendReliable(muxFrame(kMuxData, id_, b), urgent);
}

Error MuxStream::SendPieces(ByteView data, size_t maxPiece) {
  maxPiece = std::max<size_t>(maxPiece, 1);
  std::vector<Bytes> msgs;
  std::vector<bool> urgent;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sendClosed_) return Error::make("kq1: 流已关闭发送");
    const Time now = systemClock().now();
    for (size_t off = 0; off < data.size(); off += maxPiece) {
      const auto piece = data.subspan(off, std::min(maxPiece, data.size() - off));
      msgs.push_back(muxFrame(kMuxData, id_, piece));
      urgent.push_back(thin_.add(piece.size(), now));
    }
  }
  auto m = m_.lock();
  if (!m) return ErrMuxDead;
  const std::vector<ByteView> views(msgs.begin(), msgs.end());
  // Runs of the same urgency, in order.
  for (size_t i = 0; i < views.size();) {
    size_t j = i + 1;
    while (j < views.size() && urgent[j] == urgent[i]) ++j;
    if (Error e = m->sendReliables(std::span<const ByteView>(views).subspan(i, j - i), urgent[i])) return e;
    i = j;
  }
  return {};
}

bool MuxStream::closeSending() {
  std::lock_guard<std::mutex> l(mu_);
  if (sendClosed_) return false;
  sendClosed_ = true;
  return true;
}

Error MuxStream::Close() {
  if (!closeSending()) return {};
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
  m->stallT_ = std::thread([self] { self->watchStalls(); });
  m->keepT_ = std::thread([self] { self->keepalive(); });
  m->c_->setReceiver(self);
  return m;
}

Result<MuxPtr> DialMux(const std::string& addr, ByteView psk, MuxOptions opts) {
  auto c = Dial(addr, psk);
  if (!c.ok()) return c.err;
  return Mux::start(std::move(c.value), opts);
}

Mux::~Mux() {
  // From here on the session's reader no longer calls this object.
  c_->setReceiver(nullptr);
  abort();
  for (auto* t : {&stallT_, &keepT_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

bool Mux::Dead() const {
  std::lock_guard<std::mutex> l(mu_);
  return isDead_;
}

Error Mux::sendReliable(ByteView p, bool urgent) { return sendReliables(std::span<const ByteView>(&p, 1), urgent); }

Error Mux::sendReliables(std::span<const ByteView> msgs, bool urgent) {
  return c_->endpoint().SendReliablesWaiting(msgs, urgent);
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

bool Mux::accepts(std::span<const ByteView> run) {
  // What each stream is asked to take; a run is mostly a single message.
  asks_.clear();
  for (const ByteView& m : run) {
    if (m.size() < 5 || m[0] != kMuxData) continue;  // other messages need no room
    const uint32_t id = getU32(m.data() + 1);
    auto a = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& x) { return x.stream->id() == id; });
    if (a == asks_.end()) {
      auto s = lookup(id);
      if (!s) continue;  // dropped
      a = asks_.insert(asks_.end(), Ask{std::move(s)});
    }
    ++a->messages;
    a->bytes += m.size() - 5;
  }
  for (const Ask& a : asks_) {
    // A closed stream drops what comes for it.
    if (a.stream->recvd_.fits(a.messages, a.bytes) || a.stream->recvd_.closed()) continue;
    std::lock_guard<std::mutex> l(stallMu_);
    if (stall_.stream != a.stream) {
      stall_.stream = a.stream;
      stall_.since = std::chrono::steady_clock::now();
      ++stall_.round;
      stallCv_.notify_all();
    }
    stall_.messages = a.messages;
    stall_.bytes = a.bytes;
    asks_.clear();
    return false;
  }
  asks_.clear();
  // Only the run at the head of the session is ever turned away, so taking
  // this one ends any stall.
  std::lock_guard<std::mutex> l(stallMu_);
  if (stall_.stream) {
    stall_.stream.reset();
    ++stall_.round;
    stallCv_.notify_all();
  }
  return true;
}

void Mux::take(bool reliable, Bytes m) {
  if (m.size() == 1 && m[0] == kMuxPing) {
    pong_.tryPush(1);
    return;
  }
  if (m.size() < 5) return;
  auto s = lookup(getU32(m.data() + 1));
  if (!s) return;
  switch (m[0]) {
    case kMuxOpenOK: s->signalOK(); break;
    case kMuxData: {
      // The stream's bytes stay where they are, less the tag and the id. A
      // reliable message's room was granted by accepts; a datagram only gets
      // in where there is room. The stream's reader wakes at burstDone.
      m.erase(m.begin(), m.begin() + 5);
      const auto later = Chan<Bytes>::Wake::Later;
      const bool queued = reliable ? s->recvd_.pushAdmitted(std::move(m), later) : s->recvd_.tryPush(std::move(m), later);
      if (queued && std::find(touched_.begin(), touched_.end(), s) == touched_.end()) touched_.push_back(std::move(s));
      break;
    }
    case kMuxClose:
      s->signalFailed();
      s->closeRecv();
      break;
    default: break;
  }
}

void Mux::burstDone() {
  for (const auto& s : touched_) s->recvd_.wake();
  touched_.clear();
}

// The session has ended: without this the streams would wait for the next
// keepalive tick to learn it.
void Mux::ended() { markDead(); }

void Mux::watchStalls() {
  std::unique_lock<std::mutex> l(stallMu_);
  for (;;) {
    stallCv_.wait(l, [&] { return stallEnd_ || stall_.stream; });
    if (stallEnd_) return;
    const uint64_t round = stall_.round;
    const auto due = stall_.since + opts_.streamStall;
    // Until then, every tick: a reader that took enough lets the message in
    // as soon as the peer sends it again.
    bool ended = false, room = false;
    for (;;) {
      const auto until = std::min(due, std::chrono::steady_clock::now() + kTickPeriod);
      if (stallCv_.wait_until(l, until, [&] { return stallEnd_ || stall_.round != round; })) {
        ended = true;
        break;
      }
      room = stall_.stream->recvd_.fits(stall_.messages, stall_.bytes) || stall_.stream->recvd_.closed();
      if (room || std::chrono::steady_clock::now() >= due) break;
    }
    if (ended) continue;
    Stall st = stall_;
    stall_.stream.reset();
    ++stall_.round;
    l.unlock();
    if (!room) reset(st.stream);
    // The session took nothing since the message was turned away, and the
    // peer backs off meanwhile: tell it there is room.
    c_->endpoint().roomAgain();
    l.lock();
  }
}

void Mux::reset(const MuxStreamPtr& s) {
  s->reset_ = true;
  s->closeRecv();
  // What the stream's Close does, through this multiplexer directly: a
  // reference taken here could be the last one, and the multiplexer would
  // end on the thread it joins. Tells the relay, so it stops sending for
  // this stream; if even that cannot be sent the session is failing, and its
  // end closes every stream.
  if (s->closeSending()) (void)sendReliable(muxFrame(kMuxClose, s->id()));
  forget(s->id());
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
      case Chan<char>::Status::Item: missed = 0; break;
      case Chan<char>::Status::Closed: return;  // dead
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
  markDead();
  c_->Close();
}

void Mux::markDead() {
  std::vector<MuxStreamPtr> snapshot;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (isDead_) return;
    isDead_ = true;
    dead_.stop();
    for (auto& [id, s] : streams_) snapshot.push_back(s);
  }
  {
    std::lock_guard<std::mutex> l(stallMu_);
    stallEnd_ = true;
  }
  stallCv_.notify_all();
  pong_.close();
  for (auto& s : snapshot) {
    s->signalFailed();
    s->closeRecv();
  }
}

}  // namespace qx::kq1
