#include "engine/outbound/socks.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "engine/wrap.h"
#include "engine/inbound/socks_wire.h"
#include "engine/outbound/direct.h"

namespace qx::engine {

namespace {

constexpr uint8_t kMethodUserPass = 0x02;
constexpr size_t kMaxDatagram = 65535;

std::string replyText(uint8_t code) {
  switch (code) {
    case socks::kRepGeneralFailure: return "general failure";
    case socks::kRepNotAllowed: return "not allowed by ruleset";
    case socks::kRepNetworkUnreachable: return "network unreachable";
    case socks::kRepHostUnreachable: return "host unreachable";
    case socks::kRepConnectionRefused: return "connection refused";
    case socks::kRepTTLExpired: return "TTL expired";
    case socks::kRepCommandNotSupported: return "command not supported";
    case socks::kRepAddressNotSupported: return "address type not supported";
    default: return fmt("reply code %d", code);
  }
}

// A UDP flow through an association. The TCP connection that made the
// association is held open for the flow's life: the server ends the
// association when it closes.
class SocksUdpFlow final : public PacketConn {
 public:
  // Until a reply arrives, remote() gives the destination if that is an IP address; for a host
  // name it stays an empty address, since the server does the resolving.
  SocksUdpFlow(net::Socket control, net::Socket udp, const Destination& dest, std::vector<uint8_t> header)
      : control_(std::move(control)), udp_(std::move(udp)), dest_(dest), header_(std::move(header)) {
    if (dest.isIP()) remote_ = net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port);
  }
  ~SocksUdpFlow() override { interrupt(); }

  Error send(const uint8_t* data, size_t len) override {
    // The header counts against the limit: for an IPv4 destination it takes 3 + 7 = 10 bytes,
    // which leaves 65525 for the payload.
    if (len > kMaxDatagram - header_.size()) return Error::make("datagram too large for a socks5 relay");
    std::vector<uint8_t> pkt(header_.size() + len);
    std::memcpy(pkt.data(), header_.data(), header_.size());
    if (len) std::memcpy(pkt.data() + header_.size(), data, len);
    return udp_.send(pkt.data(), pkt.size());
  }

  Result<size_t> recv(uint8_t* buf, size_t len) override {
    std::vector<uint8_t> pkt(kMaxDatagram);
    for (;;) {
      auto n = udp_.recv(pkt.data(), pkt.size());
      if (!n.ok()) return n.err;
      // Zero bytes can mean an empty datagram or a socket that was shut down. The flag tells them
      // apart; without it this loop would spin after interrupt.
      if (n.value == 0 && interrupted_.load()) return Error::make("socks5 udp flow closed");
      auto h = socks::parseUdpHeader(pkt.data(), n.value);
      // Fragments (frag other than 0) are dropped, not reassembled, and the wait goes on.
      if (!h.ok() || h.value.frag != 0) continue;  // not a relay datagram we can use
      if (h.value.dest.isIP()) {
        // Another thread may call remote() while recv runs.
        std::lock_guard<std::mutex> l(mu_);
        remote_ = net::Addr::fromBytes(h.value.dest.ip.data(), h.value.dest.ip.size(), h.value.dest.port);
      }
      size_t body = n.value - h.value.headerLen;
      size_t copy = std::min(body, len);  // a short buffer truncates, like a UDP socket
      std::memcpy(buf, pkt.data() + h.value.headerLen, copy);
      return copy;
    }
  }

  Error setReadTimeout(std::chrono::milliseconds t) override { return udp_.setRecvTimeout(t); }
  void interrupt() override {
    // The flag is set first, so that a recv woken by the shutdown already sees it.
    interrupted_.store(true);
    udp_.shutdownBoth();
    control_.shutdownBoth();
  }
  net::Addr remote() const override {
    std::lock_guard<std::mutex> l(mu_);
    return remote_;
  }

 private:
  net::Socket control_;
  net::Socket udp_;
  Destination dest_;
  std::vector<uint8_t> header_;  // RSV FRAG and the destination, put before every datagram
  std::atomic<bool> interrupted_{false};
  mutable std::mutex mu_;
  net::Addr remote_;  // guarded by mu_
};

}  // namespace

SocksOutbound::SocksOutbound(const OutboundOptions& opts)
    : Outbound(opts.kind, opts.tag),
      server_(opts.server),
      serverPort_(opts.serverPort),
      username_(opts.username),
      password_(opts.password),
      bindInterface_(opts.bindInterface) {}

Result<net::Socket> SocksOutbound::open(const DialControl& ctl, net::Addr* server) {
  if (server_.empty() || serverPort_ == 0) return Error::make(fmt("%s: no server and server_port configured", name()));
  OutboundOptions via;
  via.bindInterface = bindInterface_;
  DirectOutbound direct(via);
  auto s = direct.dialTcp(Destination::fromHost(server_, serverPort_), ctl, server);
  if (!s.ok()) return wrapError(fmt("%s: connect to server %s:%d", name(), server_, serverPort_), s.err);
  net::Socket& c = s.value;
  if (auto err = c.setRecvTimeout(ctl.timeout)) return wrapError(name(), err);
  const bool auth = !username_.empty() || !password_.empty();
  uint8_t hello[4] = {socks::kVersion5, 1, socks::kMethodNone, 0};
  if (auth) {
    hello[1] = 2;
    hello[3] = kMethodUserPass;
  }
  if (auto err = c.sendAll(hello, auth ? 4 : 3)) return wrapError(fmt("%s: greeting", name()), err);
  uint8_t choice[2];
  if (auto err = c.recvExact(choice, 2)) return wrapError(fmt("%s: greeting", name()), err);
  if (choice[0] != socks::kVersion5)
    return Error::make(fmt("%s: server speaks version %d, not socks5", name(), choice[0]));
  if (choice[1] == kMethodUserPass && auth) {
    if (username_.size() > 255 || password_.size() > 255)
      return Error::make(fmt("%s: username or password longer than 255 bytes", name()));
    std::string msg = {1, static_cast<char>(username_.size())};
    msg += username_;
    msg += static_cast<char>(password_.size());
    msg += password_;
    if (auto err = c.sendAll(msg.data(), msg.size())) return wrapError(fmt("%s: authentication", name()), err);
    uint8_t status[2];
    if (auto err = c.recvExact(status, 2)) return wrapError(fmt("%s: authentication", name()), err);
    if (status[1] != 0) return Error::make(fmt("%s: the server refused the username and password", name()));
  } else if (choice[1] != socks::kMethodNone) {
    return Error::make(fmt("%s: the server accepts none of our authentication methods%s", name(),
                           auth ? "" : " (it may want a username and password)"));
  }
  return std::move(s.value);
}

Result<net::Addr> SocksOutbound::request(net::Socket& s, uint8_t cmd, const Destination& dest) {
  uint8_t req[3 + socks::kMaxAddrLen + 2] = {socks::kVersion5, cmd, 0};
  auto n = socks::encodeDest(dest, req + 3);
  if (!n.ok()) return wrapError(name(), n.err);
  if (auto err = s.sendAll(req, 3 + n.value)) return wrapError(fmt("%s: request", name()), err);
  uint8_t rep[4 + socks::kMaxAddrLen];
  // Five bytes reach just past the address type to the first address byte. For a host name that
  // byte is its length, so the size of the rest can be worked out.
  if (auto err = s.recvExact(rep, 5)) return wrapError(fmt("%s: reply", name()), err);
  if (rep[0] != socks::kVersion5) return Error::make(fmt("%s: bad reply version %d", name(), rep[0]));
  if (rep[1] != socks::kRepSucceeded)
    return Error::make(fmt("%s: %s to %s: %s", name(), cmd == socks::kCmdConnect ? "connect" : "udp associate",
                           dest.toString(), replyText(rep[1])));
  // The size covers type, address and port. For IPv4 it is 7, of which 2 are already in rep, so 5
  // more are read. Reading beyond that would swallow the start of a CONNECT stream.
  auto need = socks::addrLength(rep + 3, 2);
  if (!need.ok()) return wrapError(fmt("%s: reply", name()), need.err);
  if (need.value > 2)
    if (auto err = s.recvExact(rep + 5, need.value - 2)) return wrapError(fmt("%s: reply", name()), err);
  Destination bound;
  auto parsed = socks::parseAddr(rep + 3, need.value, &bound);
  if (!parsed.ok()) return wrapError(fmt("%s: reply", name()), parsed.err);
  if (!bound.isIP()) return net::Addr();  // a name as the bound address tells nothing usable
  return net::Addr::fromBytes(bound.ip.data(), bound.ip.size(), bound.port);
}

Result<net::Socket> SocksOutbound::dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) {
  net::Addr server;
  auto s = open(ctl, &server);
  if (!s.ok()) return s.err;
  auto bound = request(s.value, socks::kCmdConnect, dest);
  if (!bound.ok()) return bound.err;
  if (auto err = s.value.setRecvTimeout(net::Millis(0))) return wrapError(name(), err);
  if (reached) *reached = dest.isIP() ? net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port) : server;
  return std::move(s.value);
}

Result<std::unique_ptr<PacketConn>> SocksOutbound::dialUdp(const Destination& dest, const DialControl& ctl) {
  net::Addr server;
  auto s = open(ctl, &server);
  if (!s.ok()) return s.err;
  // We do not know our sending address before the UDP socket exists: ask
  // with the unspecified address, as clients behind a NAT do.
  auto relay = request(s.value, socks::kCmdUdpAssociate, Destination::fromAddr(net::Addr::fromIP("0.0.0.0", 0).value));
  if (!relay.ok()) return relay.err;
  net::Addr to = relay.value;
  if (!to.valid() || to.port() == 0)
    return Error::make(fmt("%s: udp associate: the server gave no relay port", name()));
  auto unspecified = to.ipBytes();
  if (std::all_of(unspecified.begin(), unspecified.end(), [](uint8_t b) { return b == 0; })) {
    // "Any address" means: the address the control connection reached.
    uint16_t port = to.port();
    to = server;
    to.setPort(port);
  }
  auto udp = net::udpConnectBound(to, bindInterface_);
  if (!udp.ok()) return wrapError(fmt("%s: udp relay %s", name(), to.toString()), udp.err);
  std::vector<uint8_t> header(3 + socks::kMaxAddrLen + 2, 0);
  auto n = socks::encodeDest(dest, header.data() + 3);
  if (!n.ok()) return wrapError(name(), n.err);
  header.resize(3 + n.value);
  if (auto err = s.value.setRecvTimeout(net::Millis(0))) return wrapError(name(), err);
  return std::unique_ptr<PacketConn>(std::make_unique<SocksUdpFlow>(std::move(s.value), std::move(udp.value), dest,
                                                                    std::move(header)));
}

}  // namespace qx::engine
