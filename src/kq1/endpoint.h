// One relay session's endpoint: unreliable datagrams, and reliable in-order
// messages with acknowledgements, selective acks, retransmission and a
// delay-based window.
//
// The core never touches a socket or a clock: frames come in through
// handleFrame with a "now", frames go out through the write callback, and the
// periodic work is tick(now). newEndpoint adds the one thread: a 20 ms timer
// that only calls tick.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/loop.h"
#include "kq1/congestion.h"
#include "kq1/frame.h"
#include "kq1/redundancy.h"
#include "kq1/seen.h"

namespace qx::kq1 {

inline constexpr size_t kRelHeaderLen = 12;
inline constexpr size_t kAckLen = 20;
inline constexpr size_t kMaxPending = 512;
// Holes the ack's selective bitmap can show, counted from the cumulative ack.
inline constexpr uint32_t kSackSpan = 64;
inline constexpr int kMaxTries = 50;
inline constexpr size_t kMaxResendPerPass = 16;
// A message copied or resent already is resent again only once its latest
// copy had a round trip and some jitter (srtt + 2 rttvar) to arrive, and
// never sooner than this.
inline constexpr auto kMinRepairGap = std::chrono::milliseconds(1);
// A reliable message sent while at most this many are in flight (itself
// included) goes out at least twice (three times when the measured loss
// calls for three), back to back. Such a sparse flow has no later
// frames whose acks could reveal a loss, so a lost message would wait for
// the timer; copies make that rare for the price of the bytes of a thin
// flow. A copy carries the same sealed bytes, so the peer sees an ordinary
// repeat.
inline constexpr size_t kThinInFlight = 4;
// Numbers of the peer's reorder span kept for urgent messages: ordinary ones
// leave this many free, so a message of a thin stream never waits behind a
// bulk stream that filled the span.
inline constexpr uint32_t kUrgentReserve = 16;
// Bytes an urgent message may go past the window.
inline constexpr int kUrgentAllowance = 64 * 1024;
inline constexpr Dur kTickPeriod = std::chrono::milliseconds(20);
// Passes of the timer that repair the holes the peer's latest ack showed
// before another ack comes; after that only timeouts resend them.
inline constexpr int kMaxQuietRepairs = 3;
// Messages one SendReliables call takes at most.
inline constexpr size_t kMaxSendBatch = 32;
// Loss-driven copies leave this share of the round trip after each other
// (so one burst of loss rarely takes them all), at most kMaxCopyDelay apart.
inline constexpr int kCopyDelayDivisor = 16;
inline constexpr Dur kMaxCopyDelay = std::chrono::milliseconds(20);
// Loss-driven copies only on paths with at least this base round trip.
inline constexpr Dur kMinCopyRTT = std::chrono::milliseconds(5);
// Messages sent between a first transmission and its copy for the acks to
// judge whether the first one arrived (see Redundancy).
inline constexpr uint32_t kJudgeSpan = 4;
// A path queues when the smoothed queueing delay exceeds this share of the
// base round trip, and at least kMinQueueing.
inline constexpr int kQueueingDivisor = 4;
inline constexpr Dur kMinQueueing = std::chrono::milliseconds(1);

struct Stats {
  uint64_t TxDgram = 0, TxRel = 0, TxRetrans = 0, TxAck = 0, RxDgram = 0, RxRel = 0, DupRel = 0, OooRel = 0,
           DropRel = 0, AcksRx = 0;
  int Inflight = 0;
  uint64_t GaveUp = 0;
  Dur SRTT{0}, RTO{0};
  int Cwnd = 0, InflightB = 0;
  int64_t BW = 0;
  Dur BaseRTT{0}, QDelay{0};
  uint64_t CCuts = 0;
  // In-order frames turned away because the layer above had no room; the
  // peer sends them again.
  uint64_t FullRel = 0;
  // Copies sent besides first transmissions and repairs (of thin flows and
  // urgent messages, and as measured loss calls for).
  uint64_t TxCopy = 0;
  // Repeated frames (copies, repairs) recognised by their frame counter and
  // not decrypted again; they count in DupRel too.
  uint64_t DupFrames = 0;
  // Estimated loss of one transmission, in parts per million, going out
  // (measured) and coming in (frames never seen, a lower bound).
  int64_t LossPpm = 0, InLossPpm = 0;
};

struct Inflight {
  std::shared_ptr<const Bytes> frame;  // sealed once, resent unchanged; empty while being sealed
  Time first;                          // first transmission
  Time sent;                           // latest transmission (copies and repairs included)
  // The first fresh message sent after that transmission: once the peer
  // holds it or a later one, that transmission is lost.
  uint32_t after = 0;
  int tries = 0;
  int size = 0;       // bytes of the sealed frame, counted in flight from the moment its number is taken
  uint8_t extra = 0;  // copies planned besides the first transmission
  uint8_t due = 0;    // loss-driven copies still to leave
  // While the peer's newest held message is at most this one, the acks tell
  // whether the first transmission arrived (0: they cannot tell).
  uint32_t judgeTo = 0;
  bool judged = false;
};

struct EndpointConfig {
  uint32_t session = 0;
  AeadKey c2s, s2c;
  bool client = true;  // a client seals with c2s and opens with s2c; a relay the reverse
  // Puts one sealed frame on the transport.
  std::function<Error(ByteView)> write;
  // Delivers one message (reliable) or datagram upward; called from the
  // thread that calls handleFrame, outside the endpoint's lock.
  std::function<void(bool reliable, Bytes)> onData;
  // Whether the layer above takes these reliable messages right now: the
  // one that arrived in order and the held ones it releases, in order, each
  // without its reliable header (the views last for the call only). Unset
  // means no limit. Asked on the thread that calls handleFrame, which is also
  // the one that delivers, so the answer cannot turn to no before delivery. A
  // message without room counts as lost (neither delivered nor acknowledged),
  // so the peer's window holds it back and its timer sends it again. The
  // layer above must take more than kMaxPending messages at once when it is
  // empty, whatever their size.
  std::function<bool(std::span<const ByteView> run)> accepts;
  // Asked by the timer, outside the endpoint's lock, while a message is
  // turned away: whether the layer above has room for it now. Yes resumes
  // acknowledging (roomAgain). Unset: the layer above calls roomAgain
  // itself, or the peer's next resend finds the room.
  std::function<bool()> hasRoom;
  // Called once when the endpoint closes.
  std::function<void()> onClose;
  // Largest sealed frame the transport carries; bigger messages are refused
  // with ErrFrameTooLarge before they use a sequence number.
  size_t maxFrame = kMaxRecord;
  // Highest frame counter and reliable sequence number this endpoint may use.
  // The key pair is never renewed, so reaching either ends the session.
  uint32_t lastSeq = UINT32_MAX;
  uint32_t lastRel = UINT32_MAX;
  // Second copies: of a thin flow's messages (kThinInFlight), of urgent
  // messages, and of a share of all messages while loss is measured.
  bool copies = true;
  // Only the behaviour the protocol's definition gives a sender and a
  // receiver: no copies, every frame acknowledged at once, repairs on the
  // first selective ack and on three repeated acks, timeouts over everything
  // in flight, no span limit and no urgent messages. For checking that
  // peers that do no more still work with this endpoint.
  bool strict = false;
};

class Endpoint {
 public:
  explicit Endpoint(EndpointConfig cfg);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Starts the 20 ms timer thread; it ends when the endpoint closes.
  void startTimer();

  // Datagram.
  Error Send(ByteView p) { return sendAt(p, systemClock().now()); }
  Error sendAt(ByteView p, Time now);
  // Reliable message: ErrWindowFull when the window refuses it (retry later),
  // ErrClosed when closed, otherwise the first transmission's write error.
  // The window is the delay-based byte window and, besides, a span of at
  // most kMaxPending numbers from the oldest unacknowledged one. An urgent
  // message (a thin stream's, next to bulk ones) may use the last
  // kUrgentReserve numbers of the span and kUrgentAllowance bytes past the
  // window, and goes out twice.
  Error SendReliable(ByteView p, bool urgent = false) { return sendReliableAt(p, systemClock().now(), urgent); }
  Error sendReliableAt(ByteView p, Time now, bool urgent = false);
  // Several reliable messages in order, as one SendReliable each would send
  // them, for the price of one: the lock is taken twice for the lot, not
  // twice per message. Takes the first ones the window and the span let
  // through, at most kMaxSendBatch, and tells how many in *taken (those have
  // their numbers: sent, or left to the timer when a write failed). Errors as
  // for SendReliable, about the first message when none was taken; whatever
  // stopped the batch after that is left for the next call to report.
  Error SendReliables(std::span<const ByteView> msgs, bool urgent, size_t* taken) {
    return sendReliablesAt(msgs, systemClock().now(), urgent, taken);
  }
  Error sendReliablesAt(std::span<const ByteView> msgs, Time now, bool urgent, size_t* taken);
  // After ErrWindowFull: waits until an ack opens the window, the endpoint
  // closes, or the limit passes. Senders that retry this way take freed room
  // as soon as it appears, and a sparse stream is not starved by a busy one
  // that happens to poll first.
  void waitForWindow(Dur limit, bool urgent = false);
  // Sends all of msgs in order through SendReliables, waiting for the window
  // whenever it is full (at most 2 ms between tries, sooner when an ack
  // frees room). The first other error ends it; so does stop, once set, at
  // a full window (ErrWindowFull then).
  Error SendReliablesWaiting(std::span<const ByteView> msgs, bool urgent, const std::atomic<bool>* stop = nullptr);

  // One opened frame of this session. With ackLater the ack a reliable frame
  // calls for waits for flushAck: a reader that took several frames off the
  // socket at once answers them with one ack (it carries everything the
  // separate ones would have). A strict endpoint acknowledges at once.
  // Returns false only for an in-order reliable message the layer above had
  // no room for (it counts as lost).
  // A frame handed over with std::move is delivered without copying its
  // payload.
  bool handleFrame(Frame f, Time now, bool ackLater = false);
  void flushAck();
  // The layer above has room again for the message it turned away, or no
  // longer wants it: acknowledging resumes, and an ack goes out at once, so
  // a peer that holds later messages back resends it now rather than when
  // its backed-off timer comes round.
  void roomAgain();
  // One frame as it came off the transport: a copy of a frame taken before
  // (the same frame counter) is answered as a repeat without decrypting it
  // again; any other frame is opened with the receiving key, checked for
  // this session, and handled. Frames that fail either are dropped. Called
  // by one thread (the transport's reader). True when the frame was opened
  // and is authentic.
  bool handleRaw(ByteView raw, Time now, bool ackLater = false);
  // The periodic pass: controller, timeouts, retransmissions, due copies.
  void tick(Time now);

  // Relay side: a ping frame (the client answers with a pong carrying the
  // same payload), and a close frame followed by closing this endpoint.
  Error Ping(ByteView payload) { return sendFrame(kTypePing, 0, payload); }
  void CloseWithFrame();

  // Once: marks the endpoint closed, stops the timer, calls onClose.
  void Close();
  bool closed() const;

  // The counters plus a copy of the live values.
  Stats stats() const;

  uint32_t session() const { return session_; }
  const AeadKey& recvKey() const { return recvK_; }
  const AeadKey& sendKey() const { return sendK_; }

 private:
  using InflightMap = std::map<uint32_t, Inflight>;
  // Frames to write once the lock is released, and whether a message was
  // given up (which ends the session).
  struct Out {
    std::vector<std::shared_ptr<const Bytes>> frames;
    bool gaveUp = false;
  };
  using Released = std::vector<InflightMap::node_type>;

  // Seals and writes one unreliable frame (datagram, ack, pong).
  Error sendFrame(uint8_t typ, uint8_t flags, ByteView payload);
  bool handleReliable(Bytes p, bool ackLater);
  void handleAck(const Bytes& p, Time now);
  void handleAckStrictLocked(uint32_t ack, uint64_t sack, Time now, Out& out);
  void repairLocked(uint32_t ack, uint64_t sack, uint32_t newest, Time now, Out& out);
  // Sets how far the acks can tell whether a copied message's first
  // transmission arrived: half way to the first message sent after its copy.
  void judgeToLocked(Inflight& f, uint32_t rseq) const;
  void sendAck();
  // Writes what an operation chose, outside the lock; closes after a give-up.
  void finish(Out& out);
  // Takes the next frame counter value; false when exhausted.
  bool nextSeqLocked(uint32_t* out);
  void abandonLocked(InflightMap::iterator it);
  // Removes an acknowledged frame (see released_); returns its size.
  int64_t ackedLocked(InflightMap::iterator it);
  // Takes the acknowledged messages, for the caller to free once it has
  // released the lock.
  Released takeReleasedLocked();
  // Sends a frame again (a repair); false when it had its last try and was
  // given up instead.
  bool resendLocked(InflightMap::iterator it, Time now, Out& out);
  // Reliable numbers in flight may span at most kMaxPending (less the urgent
  // reserve for ordinary messages), so a peer that holds kMaxPending out of
  // order never has to drop one of them.
  bool spanFullLocked(bool urgent) const;
  bool windowOpenLocked(bool urgent) const;
  // A resent frame's latest copy has had time to arrive.
  bool repairDueLocked(const Inflight& f, Time now) const;
  // Loss-driven copies whose time has come.
  void copiesDueLocked(Time now, Out& out);
  // Copies driven by measured loss (of fresh messages and of repairs) are
  // sent on this path.
  bool lossCopiesLocked() const;
  // How many transmissions a fresh message gets (thin: a thin flow's or an
  // urgent message, at least two).
  int transmissionsLocked(bool thin, Time now);
  Dur copyDelayLocked() const;
  // The measured queueing delay says a queue is building up on the path.
  bool queueingLocked() const;
  void ticker();

  // Fixed at construction.
  const uint32_t session_;
  const AeadKey sendK_, recvK_;
  const std::function<Error(ByteView)> write_;
  const std::function<void(bool, Bytes)> onData_;
  const std::function<bool(std::span<const ByteView>)> accepts_;
  const std::function<bool()> hasRoom_;
  const std::function<void()> onClose_;
  const size_t maxFrame_;
  const uint32_t lastSeq_, lastRel_;
  const bool copies_, strict_;
  StopSignal stop_;
  std::once_flag once_;
  std::thread timer_;

  mutable std::mutex mu_;             // guards everything below
  std::condition_variable windowCv_;  // room freed in the window, or closed
  bool closed_ = false;
  uint32_t seq_ = 0;
  uint32_t relNext_ = 1;
  InflightMap unacked_;
  // Acknowledged messages, freed by the next sender (or the timer) outside
  // the lock. Their memory comes from the sending thread's allocator: freed
  // by the ack's thread, under the lock, it made the two threads wait for
  // each other's allocator and then for this lock, message after message.
  Released released_;
  uint32_t lastAckR_ = 0;
  uint32_t lastNewest_ = 0;  // newest message the peer's latest ack shows held
  int quietRepairs_ = 0;     // passes of the timer that repaired holes since that ack
  int dupAckCnt_ = 0;
  Congestion cc_;
  int inflightB_ = 0;
  Redundancy redundancy_;
  struct DueCopy {
    Time at;
    uint32_t rseq;
  };
  std::deque<DueCopy> dueCopies_;
  uint32_t relBase_ = 1;
  std::map<uint32_t, Bytes> pending_;
  uint64_t rttTs_ = 0;
  bool ackOwed_ = false;
  // The in-order message was turned away for lack of room above. Until it is
  // taken no ack goes out: an ack showing later messages held would make the
  // peer repair the hole at once, ack after ack, and spend the message's
  // transmissions in about a second, ending a session that is only full.
  // Silence leaves the resends to the peer's timer, which backs off.
  bool refusing_ = false;
  Stats st_;
  SeenFrames seen_;  // used by handleRaw's thread only
  // handleReliable's question to accepts_ and the messages it delivers; its
  // thread only.
  std::vector<ByteView> run_;
  std::vector<Bytes> delivering_;
  std::atomic<double> incomingLoss_{0};  // seen_'s missing share, for the senders
};

// Makes an endpoint and starts its timer.
std::shared_ptr<Endpoint> newEndpoint(EndpointConfig cfg);

// The send time a reliable header carries for an instant: microseconds of
// the monotonic clock, never 0 (an echo of 0 means "nothing delivered yet").
uint64_t stampOf(Time t);
// How old an echoed stamp is at now, or nothing when the stamp does not lie
// within the last kMaxEchoAge: the echo comes from outside, and only a
// plausible one may turn into a round-trip sample.
std::optional<Dur> echoAge(uint64_t stamp, Time now);
inline constexpr Dur kMaxEchoAge = std::chrono::seconds(10);

}  // namespace qx::kq1
