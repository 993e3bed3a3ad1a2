#include "kq1/endpoint.h"

#include <algorithm>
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
      onClose_(std::move(cfg.onClose)),
      maxFrame_(cfg.maxFrame),
      lastSeq_(cfg.lastSeq),
      lastRel_(cfg.lastRel),
      copyThin_(cfg.copyThin) {}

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
  while (!stop_.waitFor(kTickPeriod)) tick(clock().now());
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
  sendFrame(kTypeClose, 0, {});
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

bool Endpoint::spanFullLocked() const {
  return !unacked_.empty() && relNext_ - unacked_.begin()->first >= kMaxPending;
}

bool Endpoint::windowOpenLocked() const {
  return (inflightB_ <= 0 || inflightB_ < cc_.cwnd) && !spanFullLocked();
}

void Endpoint::waitForWindow(Dur limit) {
  std::unique_lock<std::mutex> l(mu_);
  windowCv_.wait_for(l, limit, [&] { return closed_ || windowOpenLocked(); });
}

Error Endpoint::sendReliableAt(ByteView p, Time now) {
  uint32_t rseq = 0, seq = 0;
  bool exhausted = false, twice = false;
  const size_t size = kHeaderLen + kRelHeaderLen + p.size() + kTagLen;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    if (size > maxFrame_) return ErrFrameTooLarge;
    // Nothing in flight: always send, whatever the size, so a message larger
    // than the window cannot block the session.
    if (!windowOpenLocked()) {
      cc_.onStall(now);
      return ErrWindowFull;
    }
    if (relNext_ == 0 || relNext_ > lastRel_ || !nextSeqLocked(&seq)) {
      exhausted = true;
    } else {
      rseq = relNext_++;
      ++st_.TxRel;
      // Counted in flight before it is sealed, so concurrent senders see the
      // window and the span as they will be.
      unacked_[rseq] = Inflight{nullptr, now, 1, static_cast<int>(size)};
      inflightB_ += static_cast<int>(size);
      twice = copyThin_ && unacked_.size() <= kThinInFlight;
    }
  }
  if (exhausted) {
    Close();
    return ErrClosed;
  }
  Bytes plain(kRelHeaderLen + p.size());
  putU32(plain.data(), rseq);
  putU64(plain.data() + 4, stampOf(now));
  if (!p.empty()) std::copy(p.begin(), p.end(), plain.begin() + kRelHeaderLen);
  auto sealed = sealFrame(sendK_, session_, seq, kTypeData, kFlagReliable, plain);
  if (!sealed.ok()) {
    // The number is taken and the peer would wait for it forever.
    Close();
    return sealed.err;
  }
  auto frame = std::make_shared<const Bytes>(std::move(sealed.value));
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = unacked_.find(rseq);
    if (it == unacked_.end()) return {};  // the peer claimed it already, or the session gave up
    it->second.frame = frame;
    if (twice) ++st_.TxCopy;
  }
  // A failed write leaves the frame queued; the timer resends it. Both copies
  // leave now, so the message's round-trip sample stays unambiguous.
  Error e = write_(*frame);
  if (twice) write_(*frame);
  return e;
}

void Endpoint::handleFrame(const Frame& f, Time now) {
  switch (f.typ) {
    case kTypeData:
      if (f.flags & kFlagReliable) {
        handleReliable(f.payload, now);
      } else {
        {
          std::lock_guard<std::mutex> l(mu_);
          if (closed_) return;
          ++st_.RxDgram;
        }
        if (onData_) onData_(false, f.payload);
      }
      return;
    case kTypeAck:
      handleAck(f.payload, now);
      return;
    case kTypePing:
      sendFrame(kTypePong, 0, f.payload);
      return;
    case kTypeClose:
      Close();
      return;
    default:
      return;
  }
}

void Endpoint::handleReliable(const Bytes& p, Time) {
  if (p.size() < kRelHeaderLen) return;
  const uint32_t rseq = getU32(p.data());
  const uint64_t ts = getU64(p.data() + 4);
  if (accepts_) {
    // This message releases the held ones that follow it; all of them go up
    // together or none does. Held messages were acknowledged, so they can
    // never be dropped. Without room this one is treated as lost: no
    // delivery and no ack (an ack would only make the peer resend it
    // straight into the same full queue), so the peer's timer sends it
    // again, backing off. Only this thread changes what is held, so the run
    // measured here is the run delivered below.
    size_t count = 0, bytes = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      if (rseq == relBase_) {
        count = 1;
        bytes = p.size() - kRelHeaderLen;
        for (auto it = pending_.begin(); it != pending_.end() && it->first == relBase_ + count; ++it) {
          ++count;
          bytes += it->second.size() - kRelHeaderLen;
        }
      }
    }
    if (count > 0 && !accepts_(count, bytes)) {
      std::lock_guard<std::mutex> l(mu_);
      ++st_.FullRel;
      return;
    }
  }
  std::vector<Bytes> deliver;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    if (rseq < relBase_) {
      ++st_.DupRel;
    } else if (rseq == relBase_) {
      {
        ++relBase_;
        rttTs_ = ts;
        ++st_.RxRel;
        deliver.emplace_back(p.begin() + kRelHeaderLen, p.end());
        for (auto it = pending_.find(relBase_); it != pending_.end(); it = pending_.find(relBase_)) {
          const Bytes& held = it->second;
          rttTs_ = getU64(held.data() + 4);
          deliver.emplace_back(held.begin() + kRelHeaderLen, held.end());
          pending_.erase(it);
          ++relBase_;
        }
      }
    } else if (pending_.count(rseq)) {
      ++st_.DupRel;
    } else if (pending_.size() < kMaxPending) {
      pending_.emplace(rseq, p);
      ++st_.OooRel;
    } else {
      ++st_.DropRel;
    }
  }
  if (onData_)
    for (auto& m : deliver) onData_(true, std::move(m));
  sendAck();
}

void Endpoint::sendAck() {
  uint8_t ack[kAckLen];
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    uint64_t bitmap = 0;
    for (unsigned i = 0; i < 64; ++i)
      if (pending_.count(relBase_ + i)) bitmap |= uint64_t{1} << i;
    putU32(ack, relBase_ - 1);
    putU64(ack + 4, bitmap);
    putU64(ack + 12, rttTs_);
    ++st_.TxAck;
  }
  sendFrame(kTypeAck, 0, ByteView(ack, kAckLen));
}

void Endpoint::abandonLocked(std::map<uint32_t, Inflight>::iterator it) {
  inflightB_ -= it->second.size;
  unacked_.erase(it);
  ++st_.GaveUp;
}

int64_t Endpoint::ackedLocked(std::map<uint32_t, Inflight>::iterator it) {
  const int size = it->second.size;
  inflightB_ -= size;
  unacked_.erase(it);
  return size;
}

bool Endpoint::repairDueLocked(const Inflight& f, Time now) const {
  if (!f.frame) return false;  // still being sealed: its first copy is not out yet
  if (f.tries == 1) return true;
  // A copy already resent goes again only once it had a round trip (and a
  // margin for jitter) to arrive: acks that keep showing the same hole
  // before that were sent for frames that left ahead of the copy, and would
  // spend all 50 tries within a few round trips.
  const Dur gap = cc_.srtt.count() > 0 ? cc_.srtt + 2 * cc_.rttvar : cc_.rto;
  return now - f.sent >= std::max<Dur>(gap, kMinRepairGap);
}

void Endpoint::handleAck(const Bytes& p, Time now) {
  if (p.size() < kAckLen) return;
  const uint32_t ack = getU32(p.data());
  const uint64_t sack = getU64(p.data() + 4);
  const uint64_t ts = getU64(p.data() + 12);
  std::vector<std::shared_ptr<const Bytes>> resend;
  bool gaveUp = false, freed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++st_.AcksRx;

    int64_t acked = 0;
    // The echoed time is that of message `ack`. It measures one round trip
    // only when that message was sent once and is still waiting here, and
    // nothing this ack newly covers was resent: a resent message makes the
    // sample ambiguous (Karn), and a jump over a repaired hole means message
    // `ack` sat at the peer waiting for it, which would read as queueing.
    auto k = unacked_.find(ack);
    bool clean = lastAckR_ < ack && k != unacked_.end() && k->second.frame && k->second.tries == 1;
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first <= ack;) {
      if (it->first > lastAckR_ && it->second.tries > 1) clean = false;
      acked += ackedLocked(it++);
    }
    for (uint64_t bits = sack; bits != 0; bits &= bits - 1) {
      auto it = unacked_.find(ack + 1 + static_cast<uint32_t>(std::countr_zero(bits)));
      if (it != unacked_.end()) acked += ackedLocked(it);
    }
    cc_.onAcked(acked, now);
    freed = acked > 0;

    if (clean)
      if (auto rtt = echoAge(ts, now)) cc_.observeRTT(*rtt, now);

    if (ack == lastAckR_) {
      ++dupAckCnt_;
    } else {
      if (ack > lastAckR_) cc_.onProgress();
      else cc_.needBoff = false;
      lastAckR_ = ack;
      dupAckCnt_ = 0;
    }

    // Early retransmission: every hole below the newest message the peer
    // holds, at once when it was sent only once, and again when its resent
    // copy had a round trip to arrive. Repairing them all together keeps the
    // window moving under scattered loss.
    if (sack != 0) {
      const unsigned top = 63 - static_cast<unsigned>(std::countl_zero(sack));
      for (unsigned i = 0; i < top; ++i) {
        if (sack & (uint64_t{1} << i)) continue;
        auto it = unacked_.find(ack + 1 + i);
        if (it == unacked_.end() || !repairDueLocked(it->second, now)) continue;
        if (it->second.tries >= kMaxTries) {
          abandonLocked(it);
          gaveUp = true;
          break;
        }
        it->second.sent = now;
        ++it->second.tries;
        ++st_.TxRetrans;
        resend.push_back(it->second.frame);
      }
      if (!resend.empty()) dupAckCnt_ = 0;
    }
    // Fast retransmission: the first hole the peer does not hold.
    if (resend.empty() && dupAckCnt_ >= 3) {
      dupAckCnt_ = 0;
      for (unsigned i = 0; i < kSackSpan; ++i) {
        if (sack & (uint64_t{1} << i)) continue;
        auto it = unacked_.find(ack + 1 + i);
        if (it == unacked_.end()) continue;
        if (!repairDueLocked(it->second, now)) break;
        if (it->second.tries < kMaxTries) {
          it->second.sent = now;
          ++it->second.tries;
          ++st_.TxRetrans;
          resend.push_back(it->second.frame);
        } else {
          abandonLocked(it);
          gaveUp = true;
        }
        break;
      }
    }
  }
  if (freed) windowCv_.notify_all();
  for (const auto& f : resend) write_(*f);
  // The peer would wait for an abandoned message forever; end the session so
  // the layers above notice and dial again.
  if (gaveUp) Close();
}

void Endpoint::tick(Time now) {
  std::vector<std::shared_ptr<const Bytes>> chosen;
  bool gaveUp = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    cc_.ccTick(now);
    // Only the numbers the peer's selective bitmap can report on time out.
    // Past them, the peer may well hold what was sent while it waits for an
    // earlier hole: resending all of that would be wasted and would cut the
    // window for nothing. They come into reach as the cumulative ack moves.
    const uint64_t horizon = unacked_.empty() ? 0 : uint64_t{unacked_.begin()->first} + kSackSpan;
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first < horizon &&
                                     chosen.size() < kMaxResendPerPass;) {
      if (!it->second.frame || now - it->second.sent < cc_.rto) {
        ++it;
        continue;
      }
      if (it->second.tries >= kMaxTries) {
        auto dead = it++;
        abandonLocked(dead);
        gaveUp = true;
        continue;
      }
      it->second.sent = now;
      ++it->second.tries;
      ++st_.TxRetrans;
      chosen.push_back(it->second.frame);
      ++it;
    }
    if (!chosen.empty()) cc_.onTimeoutResend(now);
  }
  for (const auto& f : chosen) write_(*f);
  if (gaveUp) Close();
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
  return s;
}

}  // namespace qx::kq1
