#include "kq1bridge/front.h"

#include <vector>

#include "kq1bridge/socks.h"
#include "kq1bridge/tcp_relay.h"

namespace qx::kq1bridge {

namespace {

using Steady = std::chrono::steady_clock;

// One deadline for a run of reads and writes: before each blocking call the
// socket's limits are set to what is left of it.
class Deadline {
 public:
  Deadline(net::Socket& conn, Dur limit) : conn_(conn), at_(Steady::now() + limit) {}
  Error arm() {
    auto left = std::chrono::ceil<net::Millis>(at_ - Steady::now());
    if (left <= net::Millis(0)) return Error::make("i/o timeout");
    // A limit that cannot be set would let a silent client hold this task.
    if (Error e = conn_.setRecvTimeout(left)) return e;
    return conn_.setSendTimeout(left);
  }
  Error readExact(uint8_t* b, size_t n) {
    if (Error e = arm()) return e;
    return conn_.recvExact(b, n);
  }

 private:
  net::Socket& conn_;
  const Steady::time_point at_;
};

}  // namespace

void handleSocks(net::Socket& conn, const net::Addr& peer, Context& ctx, MuxHolder& holder, const net::Addr& udpRelay) {
  Deadline dl(conn, ctx.timings.socksExchange);
  uint8_t hello[2];
  if (dl.readExact(hello, 2) || hello[0] != kSocksVersion) return;
  std::vector<uint8_t> methods(hello[1]);
  if (!methods.empty() && dl.readExact(methods.data(), methods.size())) return;
  // No authentication, whatever was offered: the listener is local.
  const uint8_t choice[2] = {kSocksVersion, 0x00};
  if (dl.arm() || conn.sendAll(choice, 2)) return;

  uint8_t req[4];
  if (dl.readExact(req, 4) || req[0] != kSocksVersion) return;
  auto hp = readAddr([&](uint8_t* b, size_t n) { return dl.readExact(b, n); }, req[3]);
  if (!hp.ok()) {
    // The connection closes right after; a client that is gone gets no answer.
    if (!dl.arm()) (void)reply(conn, kRepFailure);
    return;
  }
  const std::string target = joinHostPort(hp.value.host, hp.value.port);

  switch (req[1]) {
    case kCmdConnect: {
      ctx.log.dlog("SOCKS CONNECT %s from=%v", target, peer.toString());
      if (Error e = handleConnect(conn, ctx, holder, target)) ctx.log.printf("CONNECT %s 失败: %v", target, e);
      return;
    }
    case kCmdUDPAssociate: {
      ctx.log.dlog("SOCKS UDP ASSOCIATE req=%s relay=%v from=%v", target, udpRelay.toString(), peer.toString());
      if (dl.arm() || replyAddr(conn, kRepSuccess, udpRelay)) return;
      // The association's datagrams do not depend on this connection; it is
      // held, and drained, only until the exchange's deadline.
      uint8_t sink[512];
      for (;;) {
        if (dl.arm()) return;
        auto n = conn.recvSome(sink, sizeof sink);
        if (!n.ok() || n.value == 0) return;
      }
    }
    default:
      if (!dl.arm()) (void)reply(conn, kRepCommandNotSupported);  // as above
      return;
  }
}

}  // namespace qx::kq1bridge
