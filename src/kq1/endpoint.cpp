#include "kq1/endpoint.h"

#include <vector>

namespace qx::kq1 {

using std::chrono::microseconds;

uint64_t unixMicros(Time t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count());
}
Time fromUnixMicros(uint64_t us) {
  return Time(std::chrono::duration_cast<Time::duration>(microseconds(static_cast<int64_t>(us))));
}

Endpoint::Endpoint(EndpointConfig cfg)
    : session_(cfg.session),
      sendK_(cfg.client ? cfg.c2s : cfg.s2c),
      recvK_(cfg.client ? cfg.s2c : cfg.c2s),
      write_(std::move(cfg.write)),
      onData_(std::move(cfg.onData)),
      onClose_(std::move(cfg.onClose)),
      maxFrame_(cfg.maxFrame),
      lastSeq_(cfg.lastSeq),
      lastRel_(cfg.lastRel) {}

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
  while (!stop_.waitFor(kTickPeriod)) tick(clock().wallNow());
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

Error Endpoint::sendReliableAt(ByteView p, Time now) {
  uint32_t rseq = 0, seq = 0;
  bool exhausted = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    if (kHeaderLen + kRelHeaderLen + p.size() + kTagLen > maxFrame_) return ErrFrameTooLarge;
    // Nothing in flight: always send, whatever the size, so a message larger
    // than the window cannot block the session.
    if (!(inflightB_ <= 0 || inflightB_ < cc_.cwnd)) {
      cc_.onStall(now);
      return ErrWindowFull;
    }
    if (relNext_ == 0 || relNext_ > lastRel_ || !nextSeqLocked(&seq)) {
      exhausted = true;
    } else {
      rseq = relNext_++;
      ++st_.TxRel;
    }
  }
  if (exhausted) {
    Close();
    return ErrClosed;
  }
  Bytes plain(kRelHeaderLen + p.size());
  putU32(plain.data(), rseq);
  putU64(plain.data() + 4, unixMicros(now));
  if (!p.empty()) std::copy(p.begin(), p.end(), plain.begin() + kRelHeaderLen);
  auto sealed = sealFrame(sendK_, session_, seq, kTypeData, kFlagReliable, plain);
  if (!sealed.ok()) return sealed.err;
  auto frame = std::make_shared<const Bytes>(std::move(sealed.value));
  {
    std::lock_guard<std::mutex> l(mu_);
    unacked_[rseq] = Inflight{frame, now, 1};
    inflightB_ += static_cast<int>(frame->size());
  }
  // A failed write leaves the frame queued; the timer resends it.
  return write_(*frame);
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
  std::vector<Bytes> deliver;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    if (rseq < relBase_) {
      ++st_.DupRel;
    } else if (rseq == relBase_) {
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
  inflightB_ -= static_cast<int>(it->second.frame->size());
  unacked_.erase(it);
  ++st_.GaveUp;
}

void Endpoint::handleAck(const Bytes& p, Time now) {
  if (p.size() < kAckLen) return;
  const uint32_t ack = getU32(p.data());
  const uint64_t sack = getU64(p.data() + 4);
  const uint64_t ts = getU64(p.data() + 12);
  std::shared_ptr<const Bytes> resend;
  bool gaveUp = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++st_.AcksRx;

    // Karn: a sample from an ack that covers a retransmitted frame is ambiguous.
    auto k = unacked_.find(ack);
    const bool karn = k != unacked_.end() && k->second.tries > 1;

    int64_t acked = 0;
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first <= ack;) {
      acked += static_cast<int64_t>(it->second.frame->size());
      it = unacked_.erase(it);
    }
    for (unsigned i = 0; i < 64; ++i) {
      if (!(sack & (uint64_t{1} << i))) continue;
      auto it = unacked_.find(ack + 1 + i);
      if (it == unacked_.end()) continue;
      acked += static_cast<int64_t>(it->second.frame->size());
      unacked_.erase(it);
    }
    inflightB_ -= static_cast<int>(acked);
    cc_.onAcked(acked, now);

    if (ts != 0 && lastAckR_ < ack && !karn) {
      Dur rtt = now - fromUnixMicros(ts);
      if (rtt > Dur{0} && rtt < std::chrono::seconds(10)) cc_.observeRTT(rtt, now);
    }

    if (ack == lastAckR_) {
      ++dupAckCnt_;
    } else {
      lastAckR_ = ack;
      dupAckCnt_ = 0;
      cc_.needBoff = false;
    }

    // Early retransmission: the peer holds something past a gap that was sent once.
    if (sack != 0) {
      auto it = unacked_.find(ack + 1);
      if (it != unacked_.end() && it->second.tries == 1) {
        it->second.sent = now;
        it->second.tries = 2;
        ++st_.TxRetrans;
        resend = it->second.frame;
        dupAckCnt_ = 0;
      }
    }
    // Fast retransmission: the first hole the peer does not hold.
    if (!resend && dupAckCnt_ >= 3) {
      dupAckCnt_ = 0;
      for (unsigned i = 0; i < 64; ++i) {
        if (sack & (uint64_t{1} << i)) continue;
        auto it = unacked_.find(ack + 1 + i);
        if (it == unacked_.end()) continue;
        if (it->second.tries < kMaxTries) {
          it->second.sent = now;
          ++it->second.tries;
          ++st_.TxRetrans;
          resend = it->second.frame;
        } else {
          abandonLocked(it);
          gaveUp = true;
        }
        break;
      }
    }
  }
  if (resend) write_(*resend);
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
    for (auto it = unacked_.begin(); it != unacked_.end() && chosen.size() < kMaxResendPerPass;) {
      if (now - it->second.sent < cc_.rto) {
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
