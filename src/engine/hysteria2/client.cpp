#include "engine/hysteria2/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/format.h"
#include "engine/hysteria2/wire.h"
#include "engine/quic/connection.h"
#include "engine/wrap.h"

namespace qx::engine::hysteria2 {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kKeepAlive{10000};
constexpr size_t kPumpChunk = 64 * 1024;
constexpr size_t kUdpOutQueue = 1024;    // datagrams from flows waiting for the thread
constexpr size_t kUdpInQueue = 256;      // datagrams per flow waiting for recv
constexpr uint64_t kCancelCode = 0x10c;  // HTTP/3's "request cancelled", for streams given up
// The pause doubles after each failure up to the maximum: 200, 400, 800, 1600, then 3000 ms.
constexpr milliseconds kBackoffMin{200}, kBackoffMax{3000};
// The longest the thread sleeps in one go, even when no timer is due.
constexpr milliseconds kHousekeeping{500};
constexpr int kAuthOk = 233;
// Reassembly: incomplete packets and their bytes kept at most, over all flows.
constexpr size_t kDefragPackets = 64;
constexpr size_t kDefragBytes = 1 << 20;

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

size_t randomIn(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng()); }

// Padding makes the sizes of the auth request and of each stream's opening
// vary; it carries nothing.
std::string randomText(size_t lo, size_t hi) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(randomIn(lo, hi), 'a');
  // The array holds 62 characters and a closing zero, so its size is 63 and the last valid index,
  // which randomIn includes, is 61.
  for (char& c : s) c = alphabet[randomIn(0, sizeof alphabet - 2)];
  return s;
}

std::vector<uint8_t> randomBytes(size_t lo, size_t hi) {
  std::vector<uint8_t> b(randomIn(lo, hi));
  for (auto& x : b) x = static_cast<uint8_t>(rng()());
  return b;
}

// The code lets callers tell a time-out from other failures without reading the text.
Error timeoutError(std::string text) { return Error::withCode(std::move(text), net::timeoutCode()); }

}  // namespace

// A dial waiting for the thread. The dialer owns the wait; the thread fills
// in the outcome (or, while it cannot yet, where things stand).
struct DialRequest {
  bool udp = false;
  std::string address;
  net::Addr remote;
  // Guards everything below it. The fields above are filled in before submit() and not changed
  // afterwards.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, cancelled = false;
  Error err;
  net::Socket sock;
  std::unique_ptr<PacketConn> conn;
  std::string stage = "connecting to the server";
  std::string lastProblem;

  void finish(Error e) {
    std::lock_guard<std::mutex> l(mu);
    // The first outcome stands; a later one is ignored.
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  bool isCancelled() {
    std::lock_guard<std::mutex> l(mu);
    return cancelled;
  }
  // An empty argument leaves the earlier text in place, so a new stage does not wipe out the last
  // problem.
  void note(const std::string& st, const std::string& problem) {
    std::lock_guard<std::mutex> l(mu);
    if (!st.empty()) stage = st;
    if (!problem.empty()) lastProblem = problem;
  }
};

// What a UDP flow and the thread share: datagrams for the flow's reader.
struct UdpShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> in;
  bool closed = false;
  Error why;

  void close(Error e) {
    std::lock_guard<std::mutex> l(mu);
    // The first reason is kept, so a reader learns why the flow really ended and not about the
    // clean-up that followed.
    if (closed) return;
    closed = true;
    why = std::move(e);
    cv.notify_all();
  }
};

struct Client::Device : std::enable_shared_from_this<Client::Device> {
  explicit Device(ClientOptions o) : opts(std::move(o)) {}

  ClientOptions opts;

  // Shared with dialers and flows, under mu.
  std::mutex mu;
  std::deque<std::shared_ptr<DialRequest>> inbox;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> udpOut;
  std::vector<uint32_t> udpGone;
  bool running = false, stopping = false;
  std::thread thread;
  // Made by the first submit() and kept when the thread ends, so the next thread uses the same
  // pair.
  net::Socket wakeIn, wakeOut;  // wakeOut is written by anyone, wakeIn read by the thread
  ClientStats stats;
  // Lives here and not in Loop so that numbering goes on across connections and threads. A late
  // entry in udpGone therefore cannot hit a new flow with the same number.
  uint32_t nextSession = 1;

  Error startLocked();
  void wake() {
    uint8_t b = 1;
    (void)net::sendNow(wakeOut, &b, 1);  // a full pipe is already a pending wake-up
  }
  void submit(const std::shared_ptr<DialRequest>& r);
  void queueUdp(uint32_t session, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> l(mu);
    if (udpOut.size() >= kUdpOutQueue) return;  // dropped, as a full socket buffer would
    const bool first = udpOut.empty();
    udpOut.emplace_back(session, std::vector<uint8_t>(data, data + len));
    if (first) wake();
  }
  void udpClosed(uint32_t session) {
    std::lock_guard<std::mutex> l(mu);
    udpGone.push_back(session);
    wake();
  }
  void run();
};

namespace {

// The caller's end of a UDP flow. It shares ownership of the device, so it stays usable after the
// Client is gone and then reports the flow as closed.
class UdpConn final : public PacketConn {
 public:
  UdpConn(std::shared_ptr<Client::Device> dev, std::shared_ptr<UdpShared> sh, uint32_t session, net::Addr remote)
      : dev_(std::move(dev)), sh_(std::move(sh)), session_(session), remote_(remote) {}
  // Closing the shared part first releases a waiting reader; udpClosed then makes the thread
  // forget the session.
  ~UdpConn() override {
    interrupt();
    dev_->udpClosed(session_);
  }
  Error send(const uint8_t* data, size_t len) override {
    {
      std::lock_guard<std::mutex> l(sh_->mu);
      if (sh_->closed) return sh_->why ? sh_->why : Error::make("hysteria2: udp flow closed");
    }
    // Success means only that the flow was open: a datagram dropped by a full queue is not
    // reported, as is usual for UDP.
    dev_->queueUdp(session_, data, len);
    return {};
  }
  Result<size_t> recv(uint8_t* buf, size_t len) override {
    std::unique_lock<std::mutex> l(sh_->mu);
    auto ready = [&] { return !sh_->in.empty() || sh_->closed; };
    // A timeout of zero, the initial value, waits without limit.
    if (timeout_.count() > 0) {
      if (!sh_->cv.wait_for(l, timeout_, ready)) return timeoutError("hysteria2: udp read: i/o timeout");
    } else {
      sh_->cv.wait(l, ready);
    }
    // The queue is checked before the closed flag, so datagrams that arrived before the end are
    // still delivered.
    if (sh_->in.empty()) return sh_->why ? sh_->why : Error::make("hysteria2: udp flow closed");
    std::vector<uint8_t> d = std::move(sh_->in.front());
    sh_->in.pop_front();
    size_t n = std::min(len, d.size());  // a short buffer truncates, as a socket does
    std::copy(d.begin(), d.begin() + static_cast<long>(n), buf);
    return n;
  }
  Error setReadTimeout(milliseconds t) override {
    timeout_ = t;
    return {};
  }
  void interrupt() override { sh_->close(Error::make("hysteria2: udp flow closed")); }
  net::Addr remote() const override { return remote_; }

 private:
  std::shared_ptr<Client::Device> dev_;
  std::shared_ptr<UdpShared> sh_;
  uint32_t session_;
  net::Addr remote_;
  milliseconds timeout_{0};
};

// One run of the event thread: at most one QUIC connection at a time, the
// flows on it, and the dials waiting for it.
class Loop {
 public:
  // o_ refers into the device, which dev_ keeps alive; dev_ must stay declared before it.
  explicit Loop(std::shared_ptr<Client::Device> dev) : dev_(std::move(dev)), o_(dev_->opts) {}
  void run();

 private:
  // One TCP dial and its stream. The dialer gets an ordinary socket, one end of a local pair, and
  // the thread copies between the other end and the QUIC stream.
  struct TcpFlow {
    std::shared_ptr<DialRequest> req;  // until the server answers
    net::Socket local;                 // the thread's end of the pair
    net::Socket user;                  // the dialer's end, until handed over
    std::vector<uint8_t> head;         // bytes of the response so far
    std::vector<uint8_t> down;         // from the server, not yet written locally
    size_t downPos = 0;
    // localEof means the dialer has finished sending, localShut that the server's end was passed
    // on to the dialer. The flow is over when both are set.
    bool answered = false, localEof = false, localShut = false;
    bool wantWrite = false;
  };
  struct UdpFlow {
    std::string address;
    std::shared_ptr<UdpShared> sh;
    uint16_t nextPacket = 1;
  };
  // None goes with having no connection; the others follow in this order, and dials are served
  // only in Ready.
  enum class Phase { None, Handshake, Auth, Ready };

  void takeInbox();
  void connect(MonoTime now);
  void lose(Error why, bool permanent);
  void failPending(const Error& e);
  void noteAll(const std::string& stage, const std::string& problem);
  void serveAuth();
  void serveDials();
  void openTcp(const std::shared_ptr<DialRequest>& r);
  void openUdp(const std::shared_ptr<DialRequest>& r);
  bool pumpTcp(int64_t id, TcpFlow& f);  // false: the flow is over
  void pumpUdp();
  void readSocket(MonoTime now);
  Error sendPacket(const uint8_t* p, size_t n);
  std::string serverText() const { return fmt("%s:%d", o_.server, o_.serverPort); }
  Error refusal(const Error& sys) const {
    return Error::wrap(fmt("the server %s refused the connection (%s)", serverText(), sys.message()), sys);
  }

  std::shared_ptr<Client::Device> dev_;
  const ClientOptions& o_;
  std::unique_ptr<quic::Connection> conn_;
  net::Socket sock_;
  Phase phase_ = Phase::None;
  int64_t authId_ = -1;
  bool serverUdp_ = false;
  Error lostErr_;  // set when the thread itself gives the connection up
  MonoTime reconnectAt_{};
  milliseconds backoff_ = kBackoffMin;
  std::string lastProblem_;
  std::vector<std::shared_ptr<DialRequest>> pending_;
  std::map<int64_t, TcpFlow> tcp_;
  std::map<uint32_t, UdpFlow> udp_;
  Defragger defrag_{kDefragPackets, kDefragBytes};
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kPumpChunk);
};

void Loop::noteAll(const std::string& stage, const std::string& problem) {
  for (auto& r : pending_) r->note(stage, problem);
  // Requests already sent on a stream have left pending_ but still wait for an answer, so they are
  // told as well.
  for (auto& [id, f] : tcp_)
    if (f.req) f.req->note(stage, problem);
}

void Loop::failPending(const Error& e) {
  for (auto& r : pending_) r->finish(e);
  pending_.clear();
}

void Loop::takeInbox() {
  std::vector<uint32_t> gone;
  {
    std::lock_guard<std::mutex> l(dev_->mu);
    while (!dev_->inbox.empty()) {
      pending_.push_back(std::move(dev_->inbox.front()));
      dev_->inbox.pop_front();
    }
    // The session list is taken under the same lock as the inbox, and the flows are erased after
    // it is released.
    gone.swap(dev_->udpGone);
  }
  for (uint32_t s : gone) udp_.erase(s);
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [](const auto& r) { return r->isCancelled(); }),
                 pending_.end());
}

void Loop::connect(MonoTime now) {
  {
    std::lock_guard<std::mutex> l(dev_->mu);
    ++dev_->stats.connections;
  }
  auto fail = [&](const Error& e) {
    lastProblem_ = e.message();
    noteAll("", lastProblem_);
    reconnectAt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kBackoffMax);
  };
  auto addrs = net::Addr::resolve(o_.server, o_.serverPort);
  if (!addrs.ok() || addrs.value.empty()) {
    fail(addrs.ok() ? Error::make(fmt("no address for %q", o_.server)) : addrs.err);
    return;
  }
  const net::Addr remote = addrs.value.front();
  auto s = net::udpConnectBound(remote, o_.bindInterface);
  if (!s.ok()) return fail(s.err);
  if (auto err = net::setNonBlocking(s.value, true)) return fail(err);
  // Larger buffers absorb bursts; the system's own sizes still work.
  (void)s.value.setRecvBuffer(4 << 20);
  (void)s.value.setSendBuffer(4 << 20);
  auto local = s.value.localAddr();
  if (!local.ok()) return fail(local.err);
  quic::Config qc;
  qc.serverName = o_.serverName.empty() ? o_.server : o_.serverName;
  qc.insecure = o_.insecure;
  qc.caFile = o_.caFile;
  qc.local = local.value;
  qc.remote = remote;
  qc.idleTimeout = o_.idleTimeout;
  auto c = quic::Connection::connect(qc, now);
  if (!c.ok()) return fail(c.err);
  sock_ = std::move(s.value);
  conn_ = std::move(c.value);
  phase_ = Phase::Handshake;
  lostErr_ = Error();
  noteAll("in the handshake with the server", "");
}

// The connection is gone: its flows end; dials still waiting stay for the
// next connection unless the failure will not go away by trying again.
void Loop::lose(Error why, bool permanent) {
  const std::string text = why ? why.message() : "the connection closed";
  if (conn_ && !conn_->closed()) {
    conn_->close();
    // The close packet is a courtesy: the connection is dropped either way.
    (void)conn_->flush(Steady::now(), [&](const uint8_t* p, size_t n) { return sendPacket(p, n); });
  }
  for (auto& [id, f] : tcp_) {
    // A stream the server never answered is asked again on the next connection.
    if (f.req && !f.req->isCancelled()) pending_.push_back(std::move(f.req));
    f.local.abortConnection();
  }
  tcp_.clear();
  for (auto& [s, f] : udp_) f.sh->close(Error::make(fmt("hysteria2: connection to the server lost: %s", text)));
  udp_.clear();
  conn_.reset();
  sock_ = net::Socket();
  phase_ = Phase::None;
  authId_ = -1;
  lastProblem_ = text;
  if (permanent) {
    failPending(why ? why : Error::make(text));
    backoff_ = kBackoffMin;
  } else {
    noteAll("waiting to reconnect", text);
    reconnectAt_ = Steady::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, kBackoffMax);
  }
}

void Loop::serveAuth() {
  // Sent once, when the handshake is done; later passes fall through to the check for the answer.
  if (phase_ == Phase::Handshake && conn_->established()) {
    // The receive rate is given in bytes per second: 100 Mbps times 125000 is 12500000.
    std::vector<quic::Header> h = {
        {"hysteria-auth", o_.password},
        {"hysteria-cc-rx", std::to_string(o_.downMbps * 125000)},
        {"hysteria-padding", randomText(256, 2048)},
    };
    auto id = conn_->request("POST", "hysteria", "/auth", h);
    if (!id.ok()) {
      lostErr_ = id.err;
      // Closing is enough here: the next pass of run() sees the closed connection and calls lose()
      // with lostErr_.
      conn_->close();
      return;
    }
    authId_ = id.value;
    phase_ = Phase::Auth;
    noteAll("authenticating", "");
  }
  if (phase_ != Phase::Auth) return;
  auto resp = conn_->response(authId_);
  if (!resp) {
    if (conn_->requestFailed(authId_)) {
      lostErr_ = Error::make("authentication failed: the server ended the request without an answer");
      conn_->close();
    }
    return;
  }
  conn_->releaseRequest(authId_);
  if (resp->status != kAuthOk) {
    // Another answer is a refusal; what the server said stays out of the
    // message so nothing of the request echoes back.
    Error e = Error::make(fmt("authentication failed: the server answered HTTP %d instead of %d (wrong password?)",
                              resp->status, kAuthOk));
    // Permanent, because the same password would be refused again. lose() also destroys the
    // connection, so the caller has to check conn_ afterwards.
    lose(e, true);
    return;
  }
  serverUdp_ = resp->header("hysteria-udp") == "true";
  // The text comes from the server, so no more than 32 characters of it are kept.
  std::string rx = resp->header("hysteria-cc-rx").substr(0, 32);
  phase_ = Phase::Ready;
  // Only a finished login resets the pause, so a server that accepts the handshake and then fails
  // is still retried more and more slowly.
  backoff_ = kBackoffMin;
  lastProblem_.clear();
  std::lock_guard<std::mutex> l(dev_->mu);
  ++dev_->stats.authenticated;
  dev_->stats.serverUdp = serverUdp_;
  dev_->stats.serverRx = rx;
}

void Loop::openTcp(const std::shared_ptr<DialRequest>& r) {
  auto pair = net::socketPair(false);
  if (!pair.ok()) {
    r->finish(pair.err);
    return;
  }
  auto id = conn_->openStream();
  if (!id.ok()) {
    r->finish(id.err);
    return;
  }
  auto req = encodeTcpRequest(r->address, randomBytes(64, 512));
  conn_->streamWrite(id.value, req.data(), req.size());
  TcpFlow f;
  f.req = r;
  f.user = std::move(pair.value.first);
  f.local = std::move(pair.value.second);
  (void)net::setNonBlocking(f.local, true);  // cannot fail on the socket pair just made
  r->note("waiting for the server's answer", "");
  tcp_.emplace(id.value, std::move(f));
}

void Loop::openUdp(const std::shared_ptr<DialRequest>& r) {
  // Known only from the auth answer, so it is checked for each dial and not when the client is
  // created.
  if (!serverUdp_) {
    r->finish(Error::make("the server does not relay UDP"));
    return;
  }
  uint32_t session;
  {
    std::lock_guard<std::mutex> l(dev_->mu);
    session = dev_->nextSession++;
    // Zero is skipped when the counter wraps: 4294967295 is followed by 1.
    if (dev_->nextSession == 0) dev_->nextSession = 1;
  }
  auto sh = std::make_shared<UdpShared>();
  udp_[session] = UdpFlow{r->address, sh, 1};
  // A UDP session needs no answer from the server, so the dial ends here. Checking and handing
  // over under one lock keeps the dialer from giving up in between.
  std::lock_guard<std::mutex> l(r->mu);
  if (r->done || r->cancelled) {
    udp_.erase(session);
    return;
  }
  r->conn = std::make_unique<UdpConn>(dev_, sh, session, r->remote);
  r->done = true;
  r->cv.notify_all();
}

void Loop::serveDials() {
  if (phase_ != Phase::Ready) return;
  std::vector<std::shared_ptr<DialRequest>> waiting;
  for (auto& r : pending_) {
    if (r->isCancelled()) continue;
    if (r->udp) {
      openUdp(r);
    } else if (conn_->streamsLeft() > 0) {
      openTcp(r);
    } else {
      r->note("waiting for the server to allow another stream", "");
      waiting.push_back(r);
    }
  }
  pending_.swap(waiting);
}

bool Loop::pumpTcp(int64_t id, TcpFlow& f) {
  if (!f.answered) {
    if (f.req->isCancelled()) {
      conn_->streamAbort(id, kCancelCode);
      conn_->streamRelease(id);
      return false;
    }
    while (conn_->streamReadable(id) && f.head.size() < 16384) {
      size_t n = conn_->streamRead(id, buf_.data(), std::min<size_t>(buf_.size(), 16384 - f.head.size()));
      f.head.insert(f.head.end(), buf_.begin(), buf_.begin() + static_cast<long>(n));
    }
    auto resp = decodeTcpResponse(f.head.data(), f.head.size());
    Error fail;
    if (!resp.ok()) {
      fail = resp.err;
    } else if (!resp.value) {
      if (conn_->streamBroken(id) || conn_->streamReadDone(id) || f.head.size() >= 16384)
        fail = Error::make(fmt("the server closed the stream to %s without an answer", f.req->address));
      else return true;  // more to come
    } else if (resp.value->status != kTcpStatusOk) {
      fail = Error::make(fmt("the server could not connect to %s: %q", f.req->address, resp.value->message));
    }
    if (fail) {
      f.req->finish(fail);
      conn_->streamAbort(id, kCancelCode);
      conn_->streamRelease(id);
      return false;
    }
    // Bytes after the response are the first of the stream.
    f.down.assign(f.head.begin() + static_cast<long>(resp.value->size), f.head.end());
    f.head.clear();
    {
      std::lock_guard<std::mutex> l(f.req->mu);
      if (f.req->cancelled || f.req->done) {
        conn_->streamAbort(id, kCancelCode);
        conn_->streamRelease(id);
        return false;
      }
      f.req->sock = std::move(f.user);
      f.req->done = true;
      f.req->cv.notify_all();
    }
    f.req.reset();
    f.answered = true;
  }
  if (conn_->streamBroken(id)) {
    f.local.abortConnection();
    conn_->streamRelease(id);
    return false;
  }
  auto broken = [&] {
    conn_->streamAbort(id, kCancelCode);
    conn_->streamRelease(id);
    f.local.abortConnection();
    return false;
  };
  // Local -> server, as far as the stream buffers.
  for (int i = 0; i < 4 && !f.localEof; ++i) {
    size_t room = conn_->streamRoom(id);
    if (room == 0) break;
    bool eof = false;
    auto n = net::recvNow(f.local, buf_.data(), std::min(room, buf_.size()), &eof);
    if (!n.ok()) return broken();
    if (eof) {
      f.localEof = true;
      conn_->streamFinish(id);
      break;
    }
    if (n.value == 0) break;
    conn_->streamWrite(id, buf_.data(), n.value);
  }
  // Server -> local, as far as the socket takes.
  f.wantWrite = false;
  for (;;) {
    if (f.downPos == f.down.size()) {
      f.down.clear();
      f.downPos = 0;
      size_t n = conn_->streamRead(id, buf_.data(), buf_.size());
      if (n == 0) break;
      f.down.assign(buf_.begin(), buf_.begin() + static_cast<long>(n));
    }
    auto n = net::sendNow(f.local, f.down.data() + f.downPos, f.down.size() - f.downPos);
    if (!n.ok()) return broken();
    if (n.value == 0) {
      f.wantWrite = true;
      break;
    }
    f.downPos += n.value;
  }
  if (!f.wantWrite && !f.localShut && conn_->streamReadDone(id)) {
    f.local.shutdownWrite();
    f.localShut = true;
  }
  if (f.localEof && f.localShut) {
    conn_->streamRelease(id);  // the transport finishes sending on its own
    return false;
  }
  return true;
}

void Loop::pumpUdp() {
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> out;
  {
    std::lock_guard<std::mutex> l(dev_->mu);
    // Swapping empties the queue under the lock in one step, so senders are not held up while the
    // packets are built.
    out.swap(dev_->udpOut);
  }
  const size_t max = conn_->maxDatagram();
  for (auto& [session, payload] : out) {
    auto it = udp_.find(session);
    if (it == udp_.end()) continue;
    auto parts = fragmentUdp(session, it->second.nextPacket++, it->second.address, payload.data(), payload.size(), max);
    // Packet number 0 is skipped on wrap-around, so 65535 is followed by 1.
    if (it->second.nextPacket == 0) it->second.nextPacket = 1;
    if (!parts.ok()) continue;  // too large even in pieces: dropped, as an oversized datagram is
    for (auto& p : parts.value) conn_->sendDatagram(std::move(p));
  }
  std::vector<uint8_t> d;
  while (conn_->receiveDatagram(&d)) {
    auto m = decodeUdpMessage(d.data(), d.size());
    if (!m.ok()) continue;  // malformed: dropped
    // Checked before reassembly, so fragments of unknown sessions take no space in the
    // defragmenter.
    auto it = udp_.find(m.value.sessionId);
    if (it == udp_.end()) continue;
    auto whole = defrag_.feed(std::move(m.value));
    if (!whole) continue;
    auto& sh = *it->second.sh;
    std::lock_guard<std::mutex> l(sh.mu);
    // A reader that falls behind loses the newest datagrams; the other flows are not slowed down.
    if (sh.in.size() >= kUdpInQueue) continue;
    sh.in.push_back(std::move(*whole));
    sh.cv.notify_one();
  }
}

Error Loop::sendPacket(const uint8_t* p, size_t n) {
  auto r = net::sendNow(sock_, p, n);
  if (!r.ok()) {
    // A full buffer is a lost packet, which QUIC repairs; a refusal ends the connection.
    if (net::isRefusedCode(r.err.code()) || net::isUnreachableCode(r.err.code())) return r.err;
  }
  return {};
}

void Loop::readSocket(MonoTime now) {
  for (int i = 0; i < 256 && conn_ && !conn_->closed(); ++i) {
    bool eof = false;
    auto n = net::recvNow(sock_, buf_.data(), buf_.size(), &eof);
    if (!n.ok()) {
      if (net::isRefusedCode(n.err.code()) || net::isUnreachableCode(n.err.code()))
        lose(refusal(n.err), true);  // an answer like a TCP reset: waiting will not help
      return;
    }
    if (n.value == 0 && !eof) return;
    if (n.value == 0) continue;
    (void)conn_->receive(buf_.data(), n.value, now);  // a failure closes the connection, seen by the loop
  }
}

void Loop::run() {
  for (;;) {
    MonoTime now = Steady::now();
    takeInbox();
    bool stopping;
    {
      std::lock_guard<std::mutex> l(dev_->mu);
      stopping = dev_->stopping;
    }
    if (stopping) {
      lose(Error::make("the exit is closing"), true);
      return;
    }
    if (conn_ && conn_->closed()) {
      Error why = lostErr_ ? lostErr_ : conn_->error();  // a copy: lose() ends the connection
      lose(why, conn_->tlsRefused());
    }
    if (!conn_ && !pending_.empty() && now >= reconnectAt_) connect(now);
    if (conn_) {
      serveAuth();
      if (conn_) serveDials();
      if (conn_ && phase_ == Phase::Ready) {
        for (auto it = tcp_.begin(); it != tcp_.end();)
          it = pumpTcp(it->first, it->second) ? std::next(it) : tcp_.erase(it);
        pumpUdp();
        conn_->setKeepAlive(tcp_.empty() && udp_.empty() ? milliseconds(0) : kKeepAlive);
      }
      // A server that has stopped answering while packets wait for it is gone.
      if (conn_ && !conn_->closed() && conn_->bytesInFlight() > 0 && now - conn_->lastReceived() > o_.silenceLimit) {
        lostErr_ = Error::make(fmt("the server %s stopped answering", serverText()));
        conn_->close();
      }
      if (conn_) {
        if (auto e = conn_->flush(now, [&](const uint8_t* p, size_t n) { return sendPacket(p, n); })) {
          if (!conn_->closed()) lose(refusal(e), true);
        }
      }
    }
    if (!conn_ && tcp_.empty() && udp_.empty() && pending_.empty()) {
      std::lock_guard<std::mutex> l(dev_->mu);
      if (dev_->inbox.empty() && !dev_->stopping) {
        dev_->running = false;
        return;
      }
      continue;
    }
    // Wait for packets, flows, wake-ups or the next timer.
    MonoTime until = now + kHousekeeping;
    if (conn_) until = std::min(until, conn_->deadline());
    if (!conn_ && !pending_.empty()) until = std::min(until, reconnectAt_);
    std::vector<net::PollItem> items;
    items.push_back({dev_->wakeIn.handle(), true, false});
    if (conn_) items.push_back({sock_.handle(), true, false});
    std::vector<int64_t> ids;
    for (auto& [id, f] : tcp_) {
      if (!f.answered) continue;
      net::PollItem it;
      it.handle = f.local.handle();
      it.wantRead = !f.localEof && conn_ && conn_->streamRoom(id) > 0;
      it.wantWrite = f.wantWrite;
      if (!it.wantRead && !it.wantWrite) continue;
      items.push_back(it);
      ids.push_back(id);
    }
    auto wait = std::chrono::duration_cast<milliseconds>(until - Steady::now());
    if (until <= Steady::now()) wait = milliseconds(0);
    else if (wait.count() == 0) wait = milliseconds(1);
    (void)net::pollSockets(items, wait);  // a failed wait is one more turn of the loop
    if (items[0].readable) {
      uint8_t sink[64];
      bool eof = false;
      while (true) {
        auto n = net::recvNow(dev_->wakeIn, sink, sizeof sink, &eof);
        if (!n.ok() || n.value == 0) break;
      }
    }
    now = Steady::now();
    if (conn_ && items.size() > 1 && items[1].readable) readSocket(now);
    if (conn_ && !conn_->closed() && now >= conn_->deadline()) {
      (void)conn_->onTimeout(now);  // a failure closes the connection, which the next turn sees
    }
  }
}

}  // namespace

void Client::Device::submit(const std::shared_ptr<DialRequest>& r) {
  std::thread old;
  {
    std::lock_guard<std::mutex> l(mu);
    if (stopping) {
      r->finish(Error::make("the exit is closing"));
      return;
    }
    inbox.push_back(r);
    if (!running) {
      if (auto e = startLocked()) {
        // mu has been held since the push, so the last entry is still this request.
        inbox.pop_back();
        r->finish(e);
        return;
      }
      // The finished thread's handle must be moved out first, because assigning to a joinable
      // std::thread ends the program.
      old = std::move(thread);
      running = true;
      try {
        // The thread shares ownership of the device, so the device outlives the run.
        thread = std::thread([self = shared_from_this()] { Loop(self).run(); });
      } catch (const std::system_error& e) {
        running = false;
        inbox.pop_back();
        r->finish(Error::make(fmt("hysteria2: no thread: %s", std::string(e.what()))));
      }
    }
    wake();
  }
  // Joined after the lock is released, so other callers do not wait for the old thread's end.
  if (old.joinable()) old.join();
}

Error Client::Device::startLocked() {
  if (wakeIn.valid()) return {};
  auto pair = net::socketPair(true);
  if (!pair.ok()) return pair.err;
  if (auto err = net::setNonBlocking(pair.value.first, true)) return err;
  if (auto err = net::setNonBlocking(pair.value.second, true)) return err;
  wakeIn = std::move(pair.value.first);
  wakeOut = std::move(pair.value.second);
  return {};
}

Client::Client(ClientOptions o) : dev_(std::make_shared<Device>(std::move(o))) {}

Client::~Client() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(dev_->mu);
    dev_->stopping = true;
    if (dev_->wakeOut.valid()) dev_->wake();
    // The handle is taken out under the lock but joined outside it: the thread needs mu to see
    // stopping, so joining with the lock held would deadlock.
    t = std::move(dev_->thread);
  }
  if (t.joinable()) t.join();
}

namespace {

// Waits for the thread's answer within the dial's limit; gives up (and tells
// the thread) on time-out or abort.
Error awaitDial(Client::Device& dev, DialRequest& r, const DialControl& ctl, const std::string& server) {
  const auto deadline = Steady::now() + ctl.timeout;
  std::unique_lock<std::mutex> l(r.mu);
  while (!r.done) {
    auto left = deadline - Steady::now();
    // An outcome that is already there wins over the time-out, as done is tested first.
    if (left <= Steady::duration::zero() || (ctl.abort && ctl.abort->load())) {
      r.cancelled = true;
      // Built while the lock is held, because the thread may still change stage and lastProblem.
      std::string text = fmt("no connection through the server %s within %s (%s", server,
                             std::chrono::duration_cast<milliseconds>(ctl.timeout), r.stage);
      if (!r.lastProblem.empty()) text += "; last problem: " + r.lastProblem;
      text += ")";
      // submit() can lock a request while it holds the device's mutex, so taking the two in the
      // opposite order here could deadlock.
      l.unlock();
      {
        std::lock_guard<std::mutex> dl(dev.mu);
        if (dev.wakeOut.valid()) dev.wake();
      }
      if (ctl.abort && ctl.abort->load()) return Error::make("dial aborted");
      return timeoutError(text);
    }
    // Nothing signals cv when the abort flag is set, so the wait is cut into slices of 100 ms to
    // notice it.
    r.cv.wait_for(l, std::min<Steady::duration>(left, milliseconds(100)));
  }
  return r.err;
}

}  // namespace

Result<net::Socket> Client::dialTcp(const std::string& address, const DialControl& ctl) {
  auto r = std::make_shared<DialRequest>();
  r->address = address;
  dev_->submit(r);
  const std::string server = fmt("%s:%d", dev_->opts.server, dev_->opts.serverPort);
  // On success the outcome is filled in and the thread no longer changes it, so the socket can be
  // moved out.
  if (auto e = awaitDial(*dev_, *r, ctl, server)) return e;
  std::lock_guard<std::mutex> l(r->mu);
  return std::move(r->sock);
}

Result<std::unique_ptr<PacketConn>> Client::dialUdp(const std::string& address, const net::Addr& remote,
                                                    const DialControl& ctl) {
  auto r = std::make_shared<DialRequest>();
  r->udp = true;
  r->address = address;
  r->remote = remote;
  dev_->submit(r);
  const std::string server = fmt("%s:%d", dev_->opts.server, dev_->opts.serverPort);
  if (auto e = awaitDial(*dev_, *r, ctl, server)) return e;
  std::lock_guard<std::mutex> l(r->mu);
  return std::move(r->conn);
}

ClientStats Client::stats() const {
  std::lock_guard<std::mutex> l(dev_->mu);
  return dev_->stats;
}

}  // namespace qx::engine::hysteria2
