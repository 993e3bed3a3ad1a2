// A whole client session as the bridge uses it, against a key-holding relay
// whose every message comes from the fuzzer: the client (reader thread,
// endpoint, receive queue) over a TCP-style record stream, and above it
// either the multiplexer with open streams or a per-connection session. The
// layer above reads at the pace the script sets, or not at all. Nothing the
// relay sends may crash the client or make it hold unbounded memory: a
// reader that stops must hold the relay back, not fill the process.
#include <atomic>
#include <thread>

#include "fuzz.h"
#include "kq1/client.h"
#include "kq1/mux.h"
#include "kq1/transport.h"
#include "kq1bridge/tcp_relay.h"

// The sanitizers' allocator tells how much is allocated right now; absent
// (null) in a build without one.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace qx::kq1;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;
using std::chrono::milliseconds;

constexpr uint32_t kSession = 0x0a0b0c0d;
// What the session may hold beyond what the process held before it: far
// above any sensible bound of the queues, far below what unbounded ones
// reach when a relay sends large messages to a reader that stopped.
constexpr size_t kMemoryBudget = 192u << 20;
// The relay gives up on a message the client's window keeps refusing.
constexpr auto kSendPatience = milliseconds(300);
// A mux payload that fills one record.
constexpr size_t kMaxPayload = kMaxRecord - kHeaderLen - kRelHeaderLen - kTagLen - 5;

const SessionKeys& keys() {
  static const SessionKeys k = deriveKeys(qx::fuzz::bytesOf("session psk"), Bytes(16, 3), Bytes(16, 4)).value;
  return k;
}

size_t allocated() { return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0; }

enum Op : uint8_t {
  kRelayMessage,   // long piece: one reliable message, any bytes
  kRelayDatagram,  // long piece: one datagram
  kRelayData,      // u8 stream, u16 size, u16 count: data messages (mux) or data tags (per connection)
  kRelayClose,     // u8 stream: the relay ends a stream (mux) or the connection
  kReaderTakes,    // u8 stream, u16 chunks: the layer above reads
  kStreamClose,    // u8 stream: the bridge closes its side
  kAwaitFirst,     // per connection: the first answer, as the bridge waits for it
  kOpCount
};

// The relay: a relay-side endpoint on one end of the record stream.
class Relay {
 public:
  explicit Relay(qx::net::Socket sock) : sock_(std::move(sock)), rec_(sock_) {
    // A client whose reader stalls stops taking records once its queues are
    // full, and the socket fills: a write then fails after a while, as it
    // would for a real relay, instead of holding the script forever.
    if (sock_.setSendTimeout(kSendPatience)) qx::fuzz::fail("the relay socket takes no send time limit");
    EndpointConfig cfg;
    cfg.session = kSession;
    cfg.c2s = keys().c2s;
    cfg.s2c = keys().s2c;
    cfg.client = false;
    cfg.write = [this](ByteView f) { return rec_.write(f); };
    cfg.onData = [this](bool, Bytes p) { inbox_.tryPush(std::move(p)); };
    ep_ = newEndpoint(std::move(cfg));
    reader_ = std::thread([this] {
      for (;;) {
        auto r = readRec(sock_);
        if (!r.ok()) break;
        auto f = openFrame(ep_->recvKey(), r.value);
        // A message the inbox had no room for counts as lost; the client sends it again.
        if (f.ok() && f.value.session == kSession) (void)ep_->handleFrame(f.value, qx::systemClock().now());
      }
    });
  }
  ~Relay() {
    ep_->Close();
    sock_.shutdownBoth();
    reader_.join();
  }
  // False when the client's window stayed shut for the whole patience.
  bool sendReliable(ByteView p) {
    const auto until = std::chrono::steady_clock::now() + kSendPatience;
    for (;;) {
      qx::Error e = ep_->SendReliable(p);
      if (!errorIs(e, ErrWindowFull)) return !e;
      if (std::chrono::steady_clock::now() >= until) return false;
      ep_->waitForWindow(milliseconds(2));
    }
  }
  // A datagram is unreliable by design: one the endpoint refuses is a lost one.
  void sendDatagram(ByteView p) { (void)ep_->Send(p); }
  // The next message from the client that satisfies want, within a limit.
  template <class F>
  std::optional<Bytes> await(F want) {
    Bytes m;
    while (inbox_.popFor(milliseconds(2000), &m) == Chan<Bytes>::Status::Item)
      if (want(m)) return m;
    return std::nullopt;
  }

 private:
  qx::net::Socket sock_;
  RecordWriter rec_;
  std::shared_ptr<Endpoint> ep_;
  Chan<Bytes> inbox_{1 << 16};
  std::thread reader_;
};

void checkMemory(size_t base) {
  size_t now = allocated();
  if (now > base && now - base > kMemoryBudget)
    qx::fuzz::fail("the session holds unbounded memory for a stalled reader");
}

void runMux(Input& in, Relay& relay, const ClientPtr& client, size_t base) {
  MuxOptions opts;
  opts.openTimeout = milliseconds(2000);
  opts.keepaliveEvery = std::chrono::hours(1);  // no pings: the script decides what the relay says
  opts.streamStall = milliseconds(20);
  auto mux = Mux::start(client, opts);
  std::vector<MuxStreamPtr> streams;
  const int want = 1 + in.u8() % 3;
  for (int i = 0; i < want; ++i) {
    qx::Result<MuxStreamPtr> opened;
    std::thread t([&] { opened = mux->Open("target.example:443"); });
    auto open = relay.await([](const Bytes& m) { return m.size() >= 5 && m[0] == kMuxOpen; });
    if (open) relay.sendReliable(muxFrame(kMuxOpenOK, getU32(open->data() + 1)));
    t.join();
    if (!opened.ok()) break;
    streams.push_back(opened.value);
  }
  if (streams.empty()) return;
  for (int ops = 0; ops < 256 && !in.empty(); ++ops) {
    const uint8_t op = in.u8() % kOpCount;
    const MuxStreamPtr& s = streams[in.u8() % streams.size()];
    switch (op) {
      case kRelayMessage: relay.sendReliable(in.longPiece()); break;
      case kRelayDatagram: relay.sendDatagram(in.longPiece()); break;
      case kRelayData: {
        const Bytes msg = muxFrame(kMuxData, s->id(), Bytes(std::min<size_t>(in.u16(), kMaxPayload), 'x'));
        for (uint16_t n = in.u16(), k = 0; k < n; ++k) {
          if (!relay.sendReliable(msg)) break;
          if (k % 64 == 0) checkMemory(base);
        }
        break;
      }
      case kRelayClose: relay.sendReliable(muxFrame(kMuxClose, s->id())); break;
      case kReaderTakes: {
        Bytes chunk;
        for (uint16_t n = in.u16(), k = 0; k < n; ++k)
          if (s->Recv().popFor(milliseconds(1), &chunk) != Chan<Bytes>::Status::Item) break;
        break;
      }
      case kStreamClose:
        (void)s->Close();  // the script may close a stream the session already closed
        break;
      default: break;
    }
    checkMemory(base);
  }
}

void runPerConnection(Input& in, Relay& relay, const ClientPtr& client, size_t base) {
  for (int ops = 0; ops < 256 && !in.empty(); ++ops) {
    switch (in.u8() % kOpCount) {
      case kRelayMessage: relay.sendReliable(in.longPiece()); break;
      case kRelayDatagram: relay.sendDatagram(in.longPiece()); break;
      case kRelayData: {
        Bytes msg(1 + std::min<size_t>(in.u16(), kMaxPayload), 'x');
        msg[0] = qx::kq1bridge::kConnData;
        for (uint16_t n = in.u16(), k = 0; k < n; ++k) {
          if (!relay.sendReliable(msg)) break;
          if (k % 64 == 0) checkMemory(base);
        }
        break;
      }
      case kRelayClose: relay.sendReliable(Bytes{qx::kq1bridge::kConnClose}); break;
      case kReaderTakes: {
        Bytes m;
        for (uint16_t n = in.u16(), k = 0; k < n; ++k)
          if (client->Recv().popFor(milliseconds(1), &m) != Chan<Bytes>::Status::Item) break;
        break;
      }
      case kAwaitFirst: qx::kq1bridge::awaitFirst(*client, milliseconds(in.u8())); break;
      default: break;
    }
    checkMemory(base);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool mux = in.flag();
  const size_t base = allocated();
  auto pair = qx::net::socketPair(false);
  if (!pair.ok()) qx::fuzz::fail("no socket pair");
  {
    Relay relay(std::move(pair.value.second));
    ClientPtr client = Client::start(std::move(pair.value.first), true, kSession, keys());
    if (mux) runMux(in, relay, client, base);
    else runPerConnection(in, relay, client, base);
    client->Close();
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  // Two streams: data both ways, a read, a relay close, a stray id.
  Script mux;
  mux.u8(1).u8(1);
  mux.u8(kRelayData).u8(0).u16(1000).u16(3);
  mux.u8(kReaderTakes).u8(0).u16(2);
  mux.u8(kRelayData).u8(1).u16(70).u16(1);
  mux.u8(kRelayMessage).u8(0).longPiece(muxFrame(kMuxData, 99, qx::fuzz::bytesOf("nobody")));
  mux.u8(kRelayDatagram).u8(0).longPiece(Bytes{kMuxPing});
  mux.u8(kRelayClose).u8(1);
  mux.u8(kStreamClose).u8(0);
  out.push_back({"mux-two-streams", mux});
  // A per-connection session: the confirmation, early data, data, the end.
  Script conn;
  conn.u8(0);
  conn.u8(kRelayData).u16(10).u16(2);
  conn.u8(kRelayMessage).longPiece(Bytes{0x03});
  conn.u8(kAwaitFirst).u8(100);
  conn.u8(kRelayData).u16(1200).u16(5);
  conn.u8(kReaderTakes).u16(3);
  conn.u8(kRelayClose);
  out.push_back({"per-connection", conn});
  return out;
}
