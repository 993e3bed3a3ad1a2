// How frames travel: one datagram per frame on UDP, one length-prefixed
// record per frame on TCP.
#pragma once

#include <mutex>
#include <string>

#include "kq1/frame.h"
#include "platform/net.h"

namespace qx::kq1 {

// Largest frame one UDP datagram carries (IPv4's limit, the smaller one).
inline constexpr size_t kMaxDatagram = 65507;
inline constexpr size_t kReadBuffer = 64 * 1024;

// "host:port" (IPv6 hosts in square brackets) to the first address the name
// resolves to.
Result<net::Addr> resolveHostPort(const std::string& hostPort);

// Writes the 2-byte length and the frame with one call. Callers that share a
// connection serialise their writes (see RecordWriter).
Error writeRec(net::Socket& conn, ByteView b);
// Reads exactly 2 bytes of length, then exactly that many bytes.
Result<Bytes> readRec(net::Socket& conn);

// A TCP connection's write side, serialised so records never interleave.
// A send that fails may have sent part of a record, after which the peer
// can no longer find where records start: every later write fails at once
// with the same error (a frame too large to encode sends nothing and breaks
// nothing).
class RecordWriter {
 public:
  explicit RecordWriter(net::Socket& conn) : conn_(conn) {}
  Error write(ByteView frame);

 private:
  net::Socket& conn_;
  std::mutex mu_;
  Error broken_;
};

}  // namespace qx::kq1
