/*
 * Carries one TCP connection between lwIP and a local socket. connect() creates the pcb and
 * registers the callbacks; once onConnected has opened the flow, attach() gives it the socket.
 * From then on onRecv queues pbuf chains in rx_ and fromStack writes them to the socket, while
 * pump() also runs fromSocket, which feeds socket bytes to tcp_write. The two directions end
 * separately, and finishIfDone closes the flow when both have; errors go through abort() or
 * onError to fail().
 */
#include "engine/netstack/tcp_flow.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include "lwip/tcp.h"
}

#include "common/format.h"

namespace qx::engine::netstack {

namespace {

// At most what one tcp_write takes (its length is 16 bits).
constexpr size_t kReadChunk = 32 * 1024;
// Read the socket only when the stack can take at least this much, so a
// nearly full send buffer does not turn into many tiny segments.
constexpr tcpwnd_size_t kMinRoom = 8 * 1024;

ip_addr_t toLwip(const std::vector<uint8_t>& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (ip.size() == 4) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, ip.data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, ip.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&a));
  }
  return a;
}

}  // namespace

Result<std::shared_ptr<TcpFlow>> TcpFlow::connect(Interface& in, const std::vector<uint8_t>& ip, uint16_t port) {
  const bool v6 = ip.size() == 16;
  const auto* local = in.address(v6);
  if (!local) return Error::make(fmt("the endpoint has no %s address", v6 ? "IPv6" : "IPv4"));
  std::shared_ptr<TcpFlow> f(new TcpFlow());
  tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return Error::make("out of connections in the tunnel's stack");
  ip_addr_t la = toLwip(*local), ra = toLwip(ip);
  tcp_bind_netif(pcb, in.raw());
  if (tcp_bind(pcb, &la, 0) != ERR_OK) {
    tcp_abort(pcb);
    return Error::make("no free local port in the tunnel's stack");
  }
  tcp_arg(pcb, f.get());
  tcp_recv(pcb, &TcpFlow::onRecv);
  tcp_sent(pcb, &TcpFlow::onSent);
  tcp_err(pcb, &TcpFlow::onError);
  tcp_nagle_disable(pcb);
  if (tcp_connect(pcb, &ra, port, &TcpFlow::onConnected) != ERR_OK) {
    // tcp_abort runs the error callback, and with a null argument onError returns at once. pcb_ is
    // still null here, so the destructor does not abort a second time.
    tcp_arg(pcb, nullptr);
    tcp_abort(pcb);
    return Error::make("the tunnel's stack refused the connection");
  }
  f->pcb_ = pcb;
  return f;
}

TcpFlow::~TcpFlow() {
  if (pcb_) {
    tcp_pcb* pcb = pcb_;
    detach();
    tcp_abort(pcb);
  }
  freeReceived();
}

// Callers that go on to abort or close keep their own copy of the pcb, as pcb_ is null afterwards.
// Without this step lwIP could call back into a flow that is finished or destroyed.
void TcpFlow::detach() {
  if (!pcb_) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

void TcpFlow::freeReceived() {
  for (auto* p : rx_) pbuf_free(p);
  rx_.clear();
  rxOff_ = 0;
}

void TcpFlow::fail(const Error& why) {
  if (!failure_) failure_ = why;
  const bool wasConnecting = state_ == State::Connecting;
  state_ = State::Done;
  freeReceived();
  // The client sees a reset, not an orderly end that reads as complete.
  if (sock_.valid()) sock_.abortConnection();
  if (wasConnecting) changed_.notify_all();
}

void TcpFlow::abort(const Error& why) {
  if (pcb_) {
    tcp_pcb* pcb = pcb_;
    detach();
    tcp_abort(pcb);
    aborted_ = true;
  }
  fail(why);
}

int8_t TcpFlow::onConnected(void* arg, tcp_pcb*, int8_t err) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (!f) return ERR_OK;
  if (err != ERR_OK) {
    f->abort(Error::make("connect failed"));
    return ERR_ABRT;
  }
  f->state_ = State::Open;
  f->changed_.notify_all();
  return ERR_OK;
}

void TcpFlow::onError(void* arg, int8_t err) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (!f) return;
  f->pcb_ = nullptr;  // the stack has freed it already
  // Read before fail() moves the state to Done, as the wording depends on it: ERR_ABRT is reported
  // as a timeout while connecting and as an abort later.
  const bool connecting = f->state_ == State::Connecting;
  std::string why;
  if (err == ERR_RST) why = connecting ? "connection refused" : "connection reset by peer";
  else if (err == ERR_ABRT) why = connecting ? "connection timed out" : "connection aborted";
  else why = fmt("connection failed (%s)", errorText(err));
  f->fail(Error::make(why));
}

int8_t TcpFlow::onRecv(void* arg, tcp_pcb* pcb, struct pbuf* p, int8_t) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (!f || f->state_ == State::Done) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    f->remoteEnd_ = true;
  } else {
    f->rx_.push_back(p);
  }
  // Cleared so that the return value speaks for this call alone. If fromStack aborts, p has been
  // freed along with rx_, and ERR_ABRT tells lwIP not to use the pcb again.
  f->aborted_ = false;
  if (f->sock_.valid()) {
    f->fromStack();
    f->finishIfDone();
  }
  // The stack must not touch a pcb aborted inside its own callback.
  return f->aborted_ ? ERR_ABRT : ERR_OK;
}

int8_t TcpFlow::onSent(void*, tcp_pcb*, uint16_t) {
  // Room in the send buffer: the event loop reads the socket again.
  return ERR_OK;
}

void TcpFlow::attach(net::Socket s) {
  sock_ = std::move(s);
  (void)net::setNonBlocking(sock_, true);  // cannot fail on an open socket
  // Data and a FIN that arrived before the socket are waiting in rx_ and remoteEnd_; they are
  // passed on now, as lwIP may have nothing more to call back about.
  fromStack();
  finishIfDone();
}

// Held bytes must go first to keep the stream in order, so they stop new reads. With 5000 bytes of
// room and segments still queued the answer is false; with nothing queued it is true, since no ack
// would come to raise the room.
bool TcpFlow::wantsRead() const {
  if (state_ != State::Open || !pcb_ || localEnd_ || !txHold_.empty()) return false;
  return tcp_sndbuf(pcb_) >= kMinRoom || tcp_sndqueuelen(pcb_) == 0;
}

bool TcpFlow::wantsWrite() const { return state_ == State::Open && !rx_.empty(); }

void TcpFlow::pump() {
  if (state_ != State::Open) return;
  fromStack();
  if (state_ == State::Open) fromSocket();
  finishIfDone();
}

// rxOff_ counts from the start of the first chain, across its links. With links of 1000 and 400
// bytes and rxOff_ at 1200, the walk stops 200 bytes into the second link and sends its last 200;
// at 1400 it runs off the end and the chain is freed.
void TcpFlow::fromStack() {
  size_t taken = 0;
  while (!rx_.empty() && state_ == State::Open) {
    struct pbuf* q = rx_.front();
    size_t off = rxOff_;
    while (q && off >= q->len) {
      off -= q->len;
      q = q->next;
    }
    if (!q) {
      pbuf_free(rx_.front());
      rx_.pop_front();
      rxOff_ = 0;
      continue;
    }
    auto n = net::sendNow(sock_, static_cast<const uint8_t*>(q->payload) + off, q->len - off);
    if (!n.ok()) {
      abort(Error::make("the client went away"));
      return;
    }
    rxOff_ += n.value;
    taken += n.value;
    if (n.value < q->len - off) break;  // the socket is full
  }
  // Opens the window by what the socket took.
  while (taken > 0 && pcb_) {
    // tcp_recved takes a 16-bit length, so 70000 bytes are returned as 65535 and then 4465.
    u16_t part = static_cast<u16_t>(std::min<size_t>(taken, 0xFFFF));
    tcp_recved(pcb_, part);
    taken -= part;
  }
  // The end is passed on only after the last queued byte, and just for writing: the client may
  // still send.
  if (rx_.empty() && remoteEnd_ && !sentEndToSocket_ && state_ == State::Open) {
    sock_.shutdownWrite();
    sentEndToSocket_ = true;
  }
}

void TcpFlow::fromSocket() {
  bool wrote = false;
  // Bytes a full queue refused last time go first.
  while (pcb_ && !txHold_.empty() && state_ == State::Open) {
    const size_t n = std::min<size_t>(txHold_.size(), kReadChunk);
    err_t e = tcp_write(pcb_, txHold_.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) break;
    if (e != ERR_OK) {
      abort(Error::make(fmt("the tunnel's stack refused data (%s)", errorText(e))));
      return;
    }
    wrote = true;
    txHold_.erase(txHold_.begin(), txHold_.begin() + static_cast<long>(n));
  }
  buf_.resize(kReadChunk);
  while (pcb_ && txHold_.empty() && !localEnd_ && state_ == State::Open) {
    // Reading no more than room keeps tcp_write from refusing the bytes for lack of send buffer;
    // ERR_MEM can still come from the segment queue or from memory.
    const tcpwnd_size_t room = tcp_sndbuf(pcb_);
    if (room == 0) break;
    bool eof = false;
    auto n = net::recvNow(sock_, buf_.data(), std::min<size_t>(room, kReadChunk), &eof);
    if (!n.ok()) {
      abort(Error::make("the client went away"));
      return;
    }
    if (eof) {
      localEnd_ = true;
      tcp_shutdown(pcb_, 0, 1);
      wrote = true;
      break;
    }
    if (n.value == 0) break;
    err_t e = tcp_write(pcb_, buf_.data(), static_cast<u16_t>(n.value), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      // The segment queue is full: kept until acks free room.
      txHold_.assign(buf_.begin(), buf_.begin() + static_cast<long>(n.value));
      break;
    }
    if (e != ERR_OK) {
      abort(Error::make(fmt("the tunnel's stack refused data (%s)", errorText(e))));
      return;
    }
    wrote = true;
  }
  // One call after both loops sends what they queued together, a FIN included.
  if (wrote && pcb_) tcp_output(pcb_);
}

// Both ends must have been passed on and rx_ be empty. failure_ stays empty on this path, which
// tells an orderly end from a broken one.
void TcpFlow::finishIfDone() {
  if (state_ != State::Open || !localEnd_ || !sentEndToSocket_ || !rx_.empty()) return;
  if (pcb_) {
    tcp_pcb* pcb = pcb_;
    detach();
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  state_ = State::Done;
  sock_.close();
}

}  // namespace qx::engine::netstack
