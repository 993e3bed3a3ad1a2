#include "kq1/endpoint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <vector>

namespace qx::kq1 {

using std::chrono::microseconds;

uint64_t stampOf(Time t) {
  const int64_t us = std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
  return us > 0 ? static_cast<uint64_t>(us) : 1;
}

std::optional<Dur> echoAge(uint64_t stamp, Time now) {
  // Compared as microseconds before any conversion: a stamp far from now
  // (up to 2^64 - 1) must never reach a signed duration.
  const uint64_t nowUs = stampOf(now);
  if (stamp == 0 || stamp >= nowUs) return std::nullopt;
  const uint64_t age = nowUs - stamp;
  if (age >= static_cast<uint64_t>(std::chrono::duration_cast<microseconds>(kMaxEchoAge).count())) return std::nullopt;
  return std::chrono::duration_cast<Dur>(microseconds(static_cast<int64_t>(age)));
}

Endpoint::Endpoint(EndpointConfig cfg)
    : session_(cfg.session),
      sendK_(cfg.client ? cfg.c2s : cfg.s2c),
      recvK_(cfg.client ? cfg.s2c : cfg.c2s),
      write_(std::move(cfg.write)),
      onData_(std::move(cfg.onData)),
      accepts_(std::move(cfg.accepts)),
      hasRoom_(std::move(cfg.hasRoom)),
      onClose_(std::move(cfg.onClose)),
      maxFrame_(cfg.maxFrame),
      lastSeq_(cfg.lastSeq),
      lastRel_(cfg.lastRel),
      copies_(cfg.copies && !cfg.strict),
      strict_(cfg.strict) {}

Endpoint::~Endpoint() {
  stop_.stop();
  if (timer_.joinable()) {
    if (timer_.get_id() == std::this_thread::get_id()) timer_.detach();
    else timer_.join();
  }
}

std::shared_ptr<Endpoint> newEndpoint(EndpointConfig cfg) {
  auto ep = std::make_shared<Endpoint>(std::move(cfg));
  ep->startTimer();
  return ep;
}

void Endpoint::startTimer() {
  if (timer_.joinable()) return;
  timer_ = std::thread([this] { ticker(); });
}

void Endpoint::ticker() {
  while (!stop_.waitFor(kTickPeriod)) tick(systemClock().now());
}

bool Endpoint::nextSeqLocked(uint32_t* out) {
  if (seq_ >= lastSeq_) return false;
  *out = ++seq_;
  return true;
}

bool Endpoint::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

void Endpoint::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    windowCv_.notify_all();
    stop_.stop();
    if (onClose_) onClose_();
  });
}

void Endpoint::CloseWithFrame() {
  // Best effort: the session ends here either way, and a peer that misses
  // the close frame finds out through its keepalive.
  (void)sendFrame(kTypeClose, 0, {});
  Close();
}

Error Endpoint::sendFrame(uint8_t typ, uint8_t flags, ByteView payload) {
  uint32_t seq = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    if (!nextSeqLocked(&seq)) seq = 0;
  }
  if (seq == 0) {
    Close();
    return ErrClosed;
  }
  auto sealed = sealFrame(sendK_, session_, seq, typ, flags, payload);
  if (!sealed.ok()) return sealed.err;
  return write_(sealed.value);
}

Error Endpoint::sendAt(ByteView p, Time) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    if (kHeaderLen + p.size() + kTagLen > maxFrame_) return ErrFrameTooLarge;
    ++st_.TxDgram;
  }
  return sendFrame(kTypeData, 0, p);
}

bool Endpoint::spanFullLocked(bool urgent) const {
  if (strict_ || unacked_.empty()) return false;
  const uint32_t span = relNext_ - unacked_.begin()->first;
  return span >= (urgent ? kMaxPending : kMaxPending - kUrgentReserve);
}

bool Endpoint::windowOpenLocked(bool urgent) const {
  if (spanFullLocked(urgent)) return false;
  // Nothing in flight: always send, whatever the size, so a message larger
  // than the window cannot block the session.
  if (inflightB_ <= 0) return true;
  return inflightB_ < cc_.cwnd + (urgent ? kUrgentAllowance : 0);
}

void Endpoint::waitForWindow(Dur limit, bool urgent) {
  std::unique_lock<std::mutex> l(mu_);
  urgent = urgent && !strict_;
  windowCv_.wait_for(l, limit, [&] { return closed_ || windowOpenLocked(urgent); });
}

Error Endpoint::SendReliablesWaiting(std::span<const ByteView> msgs, bool urgent, const std::atomic<bool>* stop) {
  while (!msgs.empty()) {
    size_t taken = 0;
    Error e = SendReliables(msgs, urgent, &taken);
    msgs = msgs.subspan(taken);
    if (!e) continue;
    if (!errorIs(e, ErrWindowFull) || (stop && stop->load())) return e;
    waitForWindow(std::chrono::milliseconds(2), urgent);
  }
  return {};
}

bool Endpoint::queueingLocked() const {
  const Dur base = cc_.lastBase;
  const double limit = static_cast<double>(std::max<Dur>(base / kQueueingDivisor, kMinQueueing).count());
  return cc_.qdEMA > limit;
}

void Endpoint::judgeToLocked(Inflight& f, uint32_t rseq) const { f.judgeTo = rseq + (relNext_ - rseq) / 2; }

Dur Endpoint::copyDelayLocked() const { return std::min<Dur>(cc_.srtt / kCopyDelayDivisor, kMaxCopyDelay); }

void Endpoint::copiesDueLocked(Time now, Out& out) {
  while (!dueCopies_.empty() && dueCopies_.front().at <= now) {
    const uint32_t rseq = dueCopies_.front().rseq;
    dueCopies_.pop_front();
    auto it = unacked_.find(rseq);
    if (it == unacked_.end()) continue;  // acknowledged meanwhile
    Inflight& f = it->second;
    if (f.due > 0) --f.due;
    if (!f.frame || f.tries > 1) continue;  // already repaired
    // The messages sent between the first transmission and the first copy
    // let the acks tell whether that transmission arrived (see Redundancy).
    if (f.sent == f.first && relNext_ - rseq >= kJudgeSpan) judgeToLocked(f, rseq);
    f.sent = now;
    f.after = relNext_;
    ++st_.TxCopy;
    out.frames.push_back(f.frame);
  }
}

bool Endpoint::lossCopiesLocked() const {
  // On a short path a hole is repaired within a few milliseconds: copies
  // would buy little there, and cost the most.
  return copies_ && cc_.lastBase >= kMinCopyRTT;
}

int Endpoint::transmissionsLocked(bool thin, Time now) {
  if (!copies_) return 1;
  const int k = lossCopiesLocked() ? redundancy_.transmissions(now) : 1;
  if (!thin) return k;
  // A thin flow's message: at least twice, and as often as the worse of the
  // loss measured going out and coming in calls for. (A side that sends
  // only thin flows measures nothing going out: every message is copied.)
  const double p = std::max(redundancy_.loss(), incomingLoss_.load(std::memory_order_relaxed));
  return std::max({k, 2, static_cast<int>(std::ceil(transmissionsFor(p) - 1e-9))});
}

void Endpoint::finish(Out& out) {
  // Write errors are not reported from here: every frame chosen is still in
  // flight, so the timer sends it again.
  for (const auto& f : out.frames) (void)write_(*f);
  // The peer would wait for an abandoned message forever; end the session so
  // the layers above notice and dial again.
  if (out.gaveUp) Close();
}

Error Endpoint::sendReliableAt(ByteView p, Time now, bool urgent) {
  size_t taken = 0;
  return sendReliablesAt(std::span<const ByteView>(&p, 1), now, urgent, &taken);
}

Error Endpoint::sendReliablesAt(std::span<const ByteView> msgs, Time now, bool urgent, size_t* taken) {
  *taken = 0;
  urgent = urgent && !strict_;
  // Each message's numbers and copies: sent with the first transmission (a
  // thin flow's, an urgent message's: nothing later would reveal their loss
  // soon) or later, spaced out (the share of messages measured loss calls
  // for).
  struct Numbered {
    uint32_t rseq = 0, seq = 0;
    int atOnce = 0, later = 0;
    std::shared_ptr<const Bytes> frame;
  };
  std::array<Numbered, kMaxSendBatch> batch;
  size_t n = 0;
  bool exhausted = false;
  Released released;  // freed on return, outside the lock
  {
    std::lock_guard<std::mutex> l(mu_);
    released = takeReleasedLocked();
    if (closed_) return ErrClosed;
    // Past the first message, whatever stops the batch is left for the next
    // call to report.
    for (; n < msgs.size() && n < kMaxSendBatch; ++n) {
      const size_t size = kHeaderLen + kRelHeaderLen + msgs[n].size() + kTagLen;
      if (size > maxFrame_) {
        if (n == 0) return ErrFrameTooLarge;
        break;
      }
      if (!windowOpenLocked(urgent)) {
        if (n > 0) break;
        cc_.onStall(now);
        return ErrWindowFull;
      }
      Numbered& m = batch[n];
      if (relNext_ == 0 || relNext_ > lastRel_ || !nextSeqLocked(&m.seq)) {
        exhausted = n == 0;
        break;
      }
      m.rseq = relNext_++;
      ++st_.TxRel;
      const bool thin = urgent || unacked_.size() + 1 <= kThinInFlight;
      const int k = transmissionsLocked(thin, now);
      if (thin) m.atOnce = k - 1;
      else m.later = k - 1;
      if (k == 1) redundancy_.onSingle(now);
      // Counted in flight before it is sealed, so concurrent senders see the
      // window and the span as they will be.
      Inflight f;
      f.first = f.sent = now;
      f.after = m.rseq + 1;
      f.tries = 1;
      f.size = static_cast<int>(size);
      f.extra = static_cast<uint8_t>(k - 1);
      f.due = static_cast<uint8_t>(m.later);
      unacked_[m.rseq] = f;
      inflightB_ += static_cast<int>(size);
    }
  }
  if (exhausted) {
    Close();
    return ErrClosed;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t header[kRelHeaderLen];
    putU32(header, batch[i].rseq);
    putU64(header + 4, stampOf(now));
    auto sealed = sealFrameParts(sendK_, session_, batch[i].seq, kTypeData, kFlagReliable,
                                 {ByteView(header, kRelHeaderLen), msgs[i]});
    if (!sealed.ok()) {
      // The number is taken and the peer would wait for it forever.
      Close();
      return sealed.err;
    }
    batch[i].frame = std::make_shared<const Bytes>(std::move(sealed.value));
  }
  Out out;
  {
    std::lock_guard<std::mutex> l(mu_);
    const Dur gap = copyDelayLocked();
    for (size_t i = 0; i < n; ++i) {
      Numbered& m = batch[i];
      auto it = unacked_.find(m.rseq);
      if (it == unacked_.end()) {  // the peer claimed it already, or the session gave up
        m.frame.reset();
        continue;
      }
      it->second.frame = m.frame;
      st_.TxCopy += static_cast<uint64_t>(m.atOnce);
      for (int c = 1; c <= m.later; ++c) dueCopies_.push_back(DueCopy{now + gap * c, m.rseq});
    }
    copiesDueLocked(now, out);
  }
  *taken = n;
  // A failed write leaves the frame queued; the timer resends it. Copies
  // sent at once leave with it, so the message's round-trip sample stays
  // unambiguous; whether they could be written does not matter beside the
  // first one's result.
  Error first;
  for (size_t i = 0; i < n; ++i) {
    if (!batch[i].frame) continue;
    Error e = write_(*batch[i].frame);
    if (e && !first) first = e;
    for (int c = 0; c < batch[i].atOnce; ++c) (void)write_(*batch[i].frame);
  }
  finish(out);
  return first;
}

bool Endpoint::handleFrame(Frame f, Time now, bool ackLater) {
  switch (f.typ) {
    case kTypeData:
      if (f.flags & kFlagReliable) return handleReliable(std::move(f.payload), ackLater && !strict_);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return true;
        ++st_.RxDgram;
      }
      if (onData_) onData_(false, std::move(f.payload));
      return true;
    case kTypeAck: handleAck(f.payload, now); return true;
    case kTypePing:
      // A lost pong is a lost frame like any other; the relay pings again.
      (void)sendFrame(kTypePong, 0, f.payload);
      return true;
    case kTypeClose: Close(); return true;
    default: return true;
  }
}

bool Endpoint::handleRaw(ByteView raw, Time now, bool ackLater) {
  if (raw.size() >= kHeaderLen && getU32(raw.data() + 4) == session_ && seen_.seen(getU32(raw.data() + 8))) {
    // Other frames come twice only when the network repeats them: taken once.
    if (raw[2] != kTypeData || !(raw[3] & kFlagReliable)) return false;
    // A repeated reliable message is acknowledged again, as one that was
    // decrypted would be.
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      ++st_.DupRel;
      ++st_.DupFrames;
      if (ackLater && !strict_) {
        ackOwed_ = true;
        return false;
      }
    }
    sendAck();
    return false;
  }
  auto f = openFrame(recvK_, raw);
  if (!f.ok() || f.value.session != session_) return false;  // forged, damaged or foreign: dropped without a word
  // A message turned away for lack of room must be taken again when it
  // comes again.
  const uint32_t seq = f.value.seq;
  if (handleFrame(std::move(f.value), now, ackLater)) {
    seen_.record(seq);
    incomingLoss_.store(seen_.missingShare(), std::memory_order_relaxed);
  }
  return true;
}

bool Endpoint::handleReliable(Bytes p, bool ackLater) {
  if (p.size() < kRelHeaderLen) return true;
  const uint32_t rseq = getU32(p.data());
  const uint64_t ts = getU64(p.data() + 4);
  if (accepts_) {
    // This message releases the held ones that follow it; all of them go up
    // together or none does. Held messages were acknowledged, so they can
    // never be dropped. Without room this one is treated as lost: no
    // delivery and no ack (an ack would only make the peer resend it
    // straight into the same full queue), so the peer's timer sends it
    // again, backing off. Until it is taken nothing else is acknowledged
    // either (see refusing_). Only this thread changes what is held, so the
    // run measured here is the run delivered below.
    run_.clear();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return true;
      if (rseq == relBase_) {
        run_.push_back(ByteView(p).subspan(kRelHeaderLen));
        for (auto it = pending_.begin();
             it != pending_.end() && it->first == relBase_ + static_cast<uint32_t>(run_.size()); ++it)
          run_.push_back(ByteView(it->second).subspan(kRelHeaderLen));
      }
    }
    if (!run_.empty() && !accepts_(run_)) {
      std::lock_guard<std::mutex> l(mu_);
      ++st_.FullRel;
      refusing_ = true;
      return false;
    }
  }
  delivering_.clear();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return true;
    if (rseq < relBase_) {
      ++st_.DupRel;
    } else if (rseq == relBase_) {
      refusing_ = false;
      ++relBase_;
      rttTs_ = ts;
      ++st_.RxRel;
      delivering_.push_back(std::move(p));
      for (auto it = pending_.begin(); it != pending_.end() && it->first == relBase_; it = pending_.begin()) {
        rttTs_ = getU64(it->second.data() + 4);
        delivering_.push_back(std::move(it->second));
        pending_.erase(it);
        ++relBase_;
      }
    } else if (pending_.count(rseq)) {
      ++st_.DupRel;
    } else if (pending_.size() < kMaxPending) {
      pending_.emplace(rseq, std::move(p));
      ++st_.OooRel;
    } else {
      ++st_.DropRel;
    }
    if (ackLater) ackOwed_ = true;
  }
  if (onData_) {
    for (auto& m : delivering_) {
      // The message's bytes stay where they are, less the reliable header.
      m.erase(m.begin(), m.begin() + kRelHeaderLen);
      onData_(true, std::move(m));
    }
  }
  delivering_.clear();
  if (!ackLater) sendAck();
  return true;
}

void Endpoint::flushAck() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!ackOwed_) return;
    ackOwed_ = false;
  }
  sendAck();
}

void Endpoint::roomAgain() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || !refusing_) return;
    refusing_ = false;
  }
  sendAck();
}

void Endpoint::sendAck() {
  uint8_t ack[kAckLen];
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || refusing_) return;
    uint64_t bitmap = 0;
    for (auto it = pending_.begin(); it != pending_.end() && it->first - relBase_ < 64; ++it)
      bitmap |= uint64_t{1} << (it->first - relBase_);
    putU32(ack, relBase_ - 1);
    putU64(ack + 4, bitmap);
    putU64(ack + 12, rttTs_);
    ++st_.TxAck;
  }
  // A lost ack is covered by the next one: each carries the whole state.
  (void)sendFrame(kTypeAck, 0, ByteView(ack, kAckLen));
}

void Endpoint::abandonLocked(InflightMap::iterator it) {
  inflightB_ -= it->second.size;
  unacked_.erase(it);
  ++st_.GaveUp;
}

int64_t Endpoint::ackedLocked(InflightMap::iterator it) {
  const int size = it->second.size;
  inflightB_ -= size;
  released_.push_back(unacked_.extract(it));
  return size;
}

Endpoint::Released Endpoint::takeReleasedLocked() {
  Released out;
  if (released_.empty()) return out;
  out.swap(released_);
  // Room for as many again, from this thread's allocator, so the ack's
  // thread does not allocate either.
  released_.reserve(out.size());
  return out;
}

bool Endpoint::resendLocked(InflightMap::iterator it, Time now, Out& out) {
  if (it->second.tries >= kMaxTries) {
    abandonLocked(it);
    out.gaveUp = true;
    return false;
  }
  // A message sent once and lost measures the path. Losses while a queue
  // builds up on the path are the sender's own doing, and copies would only
  // add to them: they do not count towards copying.
  if (it->second.tries == 1 && it->second.extra == 0 && !queueingLocked()) redundancy_.onSingleLost();
  it->second.sent = now;
  it->second.after = relNext_;
  ++it->second.tries;
  ++st_.TxRetrans;
  out.frames.push_back(it->second.frame);
  // While loss is measured, a repair goes twice: a lost repair would hold
  // everything behind it back for another round trip.
  if (lossCopiesLocked() && redundancy_.loss() > kResidualLoss) {
    ++st_.TxCopy;
    out.frames.push_back(it->second.frame);
  }
  return true;
}

bool Endpoint::repairDueLocked(const Inflight& f, Time now) const {
  if (!f.frame || f.due > 0) return false;  // still being sealed, or a copy is about to leave
  if (f.tries == 1 && f.sent == f.first) return true;
  // A message copied or resent already goes again only once its latest copy
  // had a round trip (and a margin for jitter) to arrive: acks that keep
  // showing the same hole before that were sent for frames that left ahead
  // of the copy, and would spend all 50 tries within a few round trips.
  const Dur gap = cc_.srtt.count() > 0 ? cc_.srtt + 2 * cc_.rttvar : cc_.rto;
  return now - f.sent >= std::max<Dur>(gap, kMinRepairGap);
}

void Endpoint::handleAck(const Bytes& p, Time now) {
  if (p.size() < kAckLen) return;
  const uint32_t ack = getU32(p.data());
  const uint64_t sack = getU64(p.data() + 4);
  const uint64_t ts = getU64(p.data() + 12);
  Out out;
  bool freed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++st_.AcksRx;

    // The echoed time is that of message `ack`. It measures one round trip
    // only when that message was sent once and is still waiting here. This
    // endpoint also skips acks where anything newly covered was resent: a
    // jump over a repaired hole means message `ack` sat at the peer waiting
    // for it, which would read as queueing.
    auto k = unacked_.find(ack);
    const bool karn = k != unacked_.end() && k->second.tries > 1;
    bool clean = lastAckR_ < ack && k != unacked_.end() && k->second.frame && k->second.tries == 1;
    // The newest message the peer holds.
    const uint32_t newest = sack != 0 ? ack + 1 + (63 - static_cast<uint32_t>(std::countl_zero(sack))) : ack;
    const bool queueing = queueingLocked();
    int64_t acked = 0;
    auto take = [&](InflightMap::iterator it) {
      const Inflight& f = it->second;
      // A copied message held while the peer had not got near its copy:
      // its first transmission arrived.
      if (f.judgeTo != 0 && !f.judged && f.tries == 1 && newest <= f.judgeTo && !queueing)
        redundancy_.onJudged(false, now);
      acked += ackedLocked(it);
    };
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first <= ack;) {
      if (it->first > lastAckR_ && it->second.tries > 1) clean = false;
      take(it++);
    }
    // A message the peer reports held for the first time, though the
    // previous ack could have shown it, arrived since that ack: when it went
    // out once (or with copies at once), the time since then is a round
    // trip. Under heavy loss the echoed time rarely gives one (the
    // cumulative ack mostly jumps over repaired holes).
    Time heldSent{};
    for (uint64_t bits = sack; bits != 0; bits &= bits - 1) {
      const uint32_t r = ack + 1 + static_cast<uint32_t>(std::countr_zero(bits));
      auto it = unacked_.find(r);
      if (it == unacked_.end()) continue;
      if (r - lastAckR_ <= kSackSpan && it->second.frame && it->second.tries == 1 && it->second.sent == it->second.first)
        heldSent = std::max(heldSent, it->second.first);
      take(it);
    }
    cc_.onAcked(acked, now);
    freed = acked > 0;

    if (strict_) {
      if (lastAckR_ < ack && !karn)
        if (auto rtt = echoAge(ts, now)) cc_.observeRTT(*rtt, now);
    } else {
      std::optional<Dur> rtt;
      if (clean) rtt = echoAge(ts, now);
      if (!rtt && heldSent != Time{} && now > heldSent) rtt = now - heldSent;
      if (rtt && *rtt < kMaxEchoAge) cc_.observeRTT(*rtt, now);
    }

    if (ack == lastAckR_) {
      ++dupAckCnt_;
    } else {
      if (ack > lastAckR_ && !strict_) cc_.onProgress();
      else cc_.needBoff = false;
      lastAckR_ = ack;
      dupAckCnt_ = 0;
    }
    if (strict_) {
      handleAckStrictLocked(ack, sack, now, out);
    } else {
      lastNewest_ = newest;
      quietRepairs_ = 0;
      repairLocked(ack, sack, newest, now, out);
      copiesDueLocked(now, out);
    }
  }
  if (freed) windowCv_.notify_all();
  finish(out);
}

void Endpoint::handleAckStrictLocked(uint32_t ack, uint64_t sack, Time now, Out& out) {
  // Early retransmission: the first ack carrying any selective bit resends
  // message ack + 1 if it was sent only once.
  bool chose = false;
  if (sack != 0) {
    auto it = unacked_.find(ack + 1);
    if (it != unacked_.end() && it->second.frame && it->second.tries == 1) {
      resendLocked(it, now, out);
      dupAckCnt_ = 0;
      chose = true;
    }
  }
  // Fast retransmission: on the third repeat, the first message past the
  // cumulative ack that the peer does not hold.
  if (!chose && dupAckCnt_ >= 3) {
    dupAckCnt_ = 0;
    for (unsigned i = 0; i < kSackSpan; ++i) {
      if (sack & (uint64_t{1} << i)) continue;
      auto it = unacked_.find(ack + 1 + i);
      if (it == unacked_.end() || !it->second.frame) continue;
      resendLocked(it, now, out);
      break;
    }
  }
}

void Endpoint::repairLocked(uint32_t ack, uint64_t sack, uint32_t newest, Time now, Out& out) {
  // Every hole below the newest message the peer holds is repaired once the
  // peer holds a message sent after the hole's latest transmission (the
  // first one, a copy or a repair), or once that transmission had a round
  // trip to arrive (see repairDueLocked) - not while a loss-driven copy is
  // still to leave. Repairing all holes together keeps the window moving
  // under scattered loss.
  bool repaired = false;
  if (sack != 0) {
    const bool queueing = queueingLocked();
    for (uint32_t r = ack + 1; r < newest; ++r) {
      if (sack & (uint64_t{1} << (r - ack - 1))) continue;
      auto it = unacked_.find(r);
      if (it == unacked_.end() || !it->second.frame) continue;
      Inflight& f = it->second;
      // A copied message missing while the peer holds later ones but had not
      // got near its copy: its first transmission was lost.
      if (f.judgeTo != 0 && !f.judged && f.tries == 1 && newest <= f.judgeTo) {
        f.judged = true;
        if (!queueing) redundancy_.onJudged(true, now);
      }
      if (f.due > 0) continue;
      if (newest < f.after && !repairDueLocked(f, now)) continue;
      if (!resendLocked(it, now, out)) return;
      repaired = true;
    }
  }
  if (repaired) {
    dupAckCnt_ = 0;
    return;
  }
  // Fast retransmission: the first hole the peer does not hold, once three
  // acks in a row repeat the cumulative one (what lies past the bitmap may
  // have arrived while the hole holds everything back).
  if (dupAckCnt_ >= 3) {
    dupAckCnt_ = 0;
    for (unsigned i = 0; i < kSackSpan; ++i) {
      if (sack & (uint64_t{1} << i)) continue;
      auto it = unacked_.find(ack + 1 + i);
      if (it == unacked_.end()) continue;
      if (repairDueLocked(it->second, now)) resendLocked(it, now, out);
      break;
    }
  }
}

void Endpoint::tick(Time now) {
  Out out;
  Released released;  // what no sender came to free
  bool refusing = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    released = takeReleasedLocked();
    if (closed_) return;
    refusing = refusing_;
    cc_.ccTick(now);
    // Only the numbers the peer's selective bitmap can report on time out.
    // Past them, the peer may well hold what was sent while it waits for an
    // earlier hole: resending all of that would be wasted and would cut the
    // window for nothing. They come into reach as the cumulative ack moves.
    // (A strict endpoint times out everything in flight.)
    const uint64_t horizon = unacked_.empty() || strict_ ? UINT64_MAX : uint64_t{unacked_.begin()->first} + kSackSpan;
    size_t chosen = 0;
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first < horizon && chosen < kMaxResendPerPass;) {
      auto cur = it++;
      if (!cur->second.frame || now - cur->second.sent < cc_.rto) continue;
      if (resendLocked(cur, now, out)) ++chosen;
    }
    if (chosen > 0) cc_.onTimeoutResend(now);
    if (!strict_) {
      // The holes the peer's latest ack showed are repaired again once their
      // latest copy had its round trip, also when no further ack comes (all
      // that was in flight arrived or was lost, and the span is full) - for
      // a few passes: a peer that stays silent may be holding the message
      // back for lack of room, and resending it every pass would spend its
      // transmissions in about a second. The timeouts above, which back off,
      // go on resending it.
      bool repaired = false;
      for (uint32_t r = lastAckR_ + 1; r < lastNewest_ && r - lastAckR_ <= kSackSpan && chosen < kMaxResendPerPass &&
                                       quietRepairs_ < kMaxQuietRepairs;
           ++r) {
        auto it = unacked_.find(r);
        if (it == unacked_.end() || !repairDueLocked(it->second, now) || it->second.sent == it->second.first) continue;
        if (!resendLocked(it, now, out)) break;
        ++chosen;
        repaired = true;
      }
      if (repaired) ++quietRepairs_;
      copiesDueLocked(now, out);
    }
  }
  finish(out);
  if (refusing && hasRoom_ && hasRoom_()) roomAgain();
}

Stats Endpoint::stats() const {
  std::lock_guard<std::mutex> l(mu_);
  Stats s = st_;
  s.Inflight = static_cast<int>(unacked_.size());
  s.SRTT = cc_.srtt;
  s.RTO = cc_.rto;
  s.Cwnd = cc_.cwnd;
  s.InflightB = inflightB_;
  s.BW = cc_.bw;
  Dur base{0};
  for (const auto& r : cc_.rtSamps)
    if (base.count() == 0 || r.rtt < base) base = r.rtt;
  s.BaseRTT = base;
  s.QDelay = Dur(static_cast<int64_t>(cc_.qdEMA));
  s.CCuts = static_cast<uint64_t>(cc_.cuts);
  s.LossPpm = static_cast<int64_t>(redundancy_.loss() * 1e6);
  s.InLossPpm = static_cast<int64_t>(incomingLoss_.load(std::memory_order_relaxed) * 1e6);
  return s;
}

}  // namespace qx::kq1
