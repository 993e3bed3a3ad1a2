/*
 * Carries TCP streams and UDP flows to a trojan server inside TLS. For both, open connects, runs
 * the handshake and writes the request head; a pump from tls_stream then takes over the connection
 * and the caller gets a local socket. No reply to the request is read, so a dial can succeed and a
 * refusal by the server shows only later, as the stream ending. For UDP, udpFrame and
 * takeUdpFrames serve as the pump's codec.
 */
#include "engine/outbound/trojan.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/format.h"
#include "engine/wrap.h"
#include "engine/inbound/socks_wire.h"
#include "engine/outbound/direct.h"

namespace qx::engine {

namespace trojan {

// SHA-224 gives 28 bytes and each becomes two digits, high half first: 0x3F turns into "3f".
std::string passwordHash(const std::string& password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> request(const std::string& password, uint8_t cmd, const Destination& dest) {
  std::string hash = passwordHash(password);
  std::vector<uint8_t> out(hash.begin(), hash.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(cmd);
  uint8_t addr[socks::kMaxAddrLen + 2];
  auto n = socks::encodeDest(dest, addr);
  if (!n.ok()) return n.err;
  out.insert(out.end(), addr, addr + n.value);
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

Result<std::vector<uint8_t>> udpFrame(const Destination& dest, const uint8_t* data, size_t len) {
  // The frame's length field has 16 bits.
  if (len > 0xFFFF) return Error::make("trojan: datagram too large");
  uint8_t addr[socks::kMaxAddrLen + 2];
  auto n = socks::encodeDest(dest, addr);
  if (!n.ok()) return n.err;
  std::vector<uint8_t> out(addr, addr + n.value);
  // High byte first: a length of 300 is written as 01 2C.
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len & 0xFF));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), data, data + len);
  return out;
}

// Walks the buffer with an offset and erases the finished frames in one go at the end. On an error
// nothing is erased, and the pump gives up the flow.
Error takeUdpFrames(std::vector<uint8_t>* stream, std::vector<std::vector<uint8_t>>* payloads) {
  size_t off = 0;
  for (;;) {
    const uint8_t* p = stream->data() + off;
    size_t left = stream->size() - off;
    auto alen = socks::addrLength(p, left);
    if (!alen.ok()) return wrapError("trojan: udp frame", alen.err);
    // Stops until more bytes arrive if the address, or the 4 bytes of length and CRLF after it,
    // are incomplete.
    if (alen.value == 0 || left < alen.value + 4) break;
    size_t len = static_cast<size_t>(p[alen.value] << 8 | p[alen.value + 1]);
    // Without the CRLF the frame boundaries are lost and there is no way to find the next one, so
    // the whole stream fails.
    if (p[alen.value + 2] != '\r' || p[alen.value + 3] != '\n') return Error::make("trojan: udp frame without CRLF");
    // An IPv4 address takes 7 bytes with type and port, so a payload of 300 makes a frame of 7 + 4
    // + 300 = 311.
    size_t total = alen.value + 4 + len;
    if (left < total) break;
    // Only the payload is kept; the sender's address in the frame is skipped.
    payloads->emplace_back(p + alen.value + 4, p + total);
    off += total;
  }
  stream->erase(stream->begin(), stream->begin() + static_cast<long>(off));
  return {};
}

}  // namespace trojan

TrojanOutbound::TrojanOutbound(const OutboundOptions& opts)
    : Outbound(opts.kind, opts.tag),
      server_(opts.server),
      serverPort_(opts.serverPort),
      password_(opts.password),
      bindInterface_(opts.bindInterface) {
  tls_.serverName = opts.tlsServerName.empty() ? opts.server : opts.tlsServerName;
  tls_.insecure = opts.tlsInsecure;
}

Result<std::shared_ptr<TlsConn>> TrojanOutbound::open(uint8_t cmd, const Destination& dest, const DialControl& ctl) {
  if (server_.empty() || serverPort_ == 0) return Error::make(fmt("%s: no server and server_port configured", name()));
  OutboundOptions via;
  via.bindInterface = bindInterface_;
  DirectOutbound direct(via);
  auto s = direct.dialTcp(Destination::fromHost(server_, serverPort_), ctl, nullptr);
  if (!s.ok()) return wrapError(fmt("%s: connect to server %s:%d", name(), server_, serverPort_), s.err);
  auto tls = tlsHandshake(std::move(s.value), tls_, ctl.timeout);
  if (!tls.ok()) return wrapError(name(), tls.err);
  auto req = trojan::request(password_, cmd, dest);
  if (!req.ok()) return wrapError(name(), req.err);
  // The head must go out before a pump starts, since the SSL object takes one caller at a time.
  if (auto err = tlsWriteAll(*tls.value, req.value.data(), req.value.size())) return wrapError(name(), err);
  return tls.value;
}

Result<net::Socket> TrojanOutbound::dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) {
  auto tls = open(trojan::kCmdConnect, dest, ctl);
  if (!tls.ok()) return tls.err;
  // The pump shares ownership of the connection, which therefore outlives this call.
  auto local = startTlsPump(tls.value);
  if (!local.ok()) return wrapError(name(), local.err);
  // For a host name reached is left untouched, as the server does the resolving.
  if (reached && dest.isIP()) *reached = net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port);
  return std::move(local.value);
}

Result<std::unique_ptr<PacketConn>> TrojanOutbound::dialUdp(const Destination& dest, const DialControl& ctl) {
  auto tls = open(trojan::kCmdUdpAssociate, dest, ctl);
  if (!tls.ok()) return tls.err;
  DatagramCodec codec;
  // dest is captured by value because the codec runs on the pump thread after dialUdp has
  // returned. If framing fails, out stays empty and the datagram is dropped.
  codec.encode = [dest](const uint8_t* data, size_t len, std::vector<uint8_t>* out) {
    auto f = trojan::udpFrame(dest, data, len);
    if (f.ok()) *out = std::move(f.value);
  };
  codec.decode = trojan::takeUdpFrames;
  auto local = startTlsDatagramPump(tls.value, std::move(codec));
  if (!local.ok()) return wrapError(name(), local.err);
  // Fixed for the life of the flow; for a host name it is an empty address.
  net::Addr remote = dest.isIP() ? net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port) : net::Addr();
  return std::unique_ptr<PacketConn>(std::make_unique<SocketPacketConn>(std::move(local.value), remote));
}

}  // namespace qx::engine
