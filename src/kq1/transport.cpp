#include "kq1/transport.h"

#include "common/format.h"

namespace qx::kq1 {

Result<net::Addr> resolveHostPort(const std::string& hostPort) {
  auto hp = net::splitHostPort(hostPort);
  if (!hp.ok()) return hp.err;
  // An empty host, as in ":1080", means loopback, not every interface.
  auto addrs = net::Addr::resolve(hp.value.host.empty() ? "127.0.0.1" : hp.value.host, hp.value.port);
  if (!addrs.ok()) return addrs.err;
  return addrs.value.front();
}

Error writeRec(net::Socket& conn, ByteView b) {
  auto rec = encodeRecord(b);
  if (!rec.ok()) return rec.err;
  return conn.sendAll(rec.value.data(), rec.value.size());
}

Error RecordWriter::write(ByteView frame) {
  auto rec = encodeRecord(frame);
  if (!rec.ok()) return rec.err;
  std::lock_guard<std::mutex> l(mu_);
  if (broken_) return broken_;
  if (Error e = conn_.sendAll(rec.value.data(), rec.value.size())) broken_ = e;
  return broken_;
}

Result<Bytes> readRec(net::Socket& conn) {
  uint8_t lenBuf[2];
  if (auto e = conn.recvExact(lenBuf, 2)) return e;
  const uint16_t len = getU16(lenBuf);
  // A refused length ends the read before a buffer is allocated.
  if (auto e = checkRecordLen(len)) return e;
  Bytes out(len);
  if (auto e = conn.recvExact(out.data(), len)) return e;
  return out;
}

}  // namespace qx::kq1
