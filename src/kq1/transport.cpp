#include "kq1/transport.h"

#include "common/format.h"

namespace qx::kq1 {

Result<net::Addr> resolveHostPort(const std::string& hostPort) {
  std::string host, port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
      return Error::make(fmt("address %s: missing port in address", hostPort));
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return Error::make(fmt("address %s: missing port in address", hostPort));
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string::npos) return Error::make(fmt("address %s: too many colons in address", hostPort));
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(port) > 65535)
    return Error::make(fmt("address %s: invalid port", hostPort));
  if (host.empty()) host = "127.0.0.1";
  auto addrs = net::Addr::resolve(host, static_cast<uint16_t>(std::stol(port)));
  if (!addrs.ok()) return addrs.err;
  return addrs.value.front();
}

Error writeRec(net::Socket& conn, ByteView b) {
  auto rec = encodeRecord(b);
  if (!rec.ok()) return rec.err;
  return conn.sendAll(rec.value.data(), rec.value.size());
}

Result<Bytes> readRec(net::Socket& conn) {
  uint8_t lenBuf[2];
  if (auto e = conn.recvExact(lenBuf, 2)) return e;
  const uint16_t len = getU16(lenBuf);
  if (auto e = checkRecordLen(len)) return e;
  Bytes out(len);
  if (auto e = conn.recvExact(out.data(), len)) return e;
  return out;
}

}  // namespace qx::kq1
