/*
 * Keeps a client's opening bytes in one buffer that parsing, sniffing and relaying share.
 * ClientReader appends to buf_ and moves pos_ past what was consumed; sniffClient looks without
 * consuming, so the bytes it examined stay unread. relay sends such leftovers upstream before it
 * starts piping, which keeps the stream in order.
 */
#include "engine/inbound/client_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/relay/pipe.h"
#include "engine/route/sniff.h"

namespace qx::engine {

bool ClientReader::fill(size_t limit) {
  if (buf_.size() >= limit) return false;
  if (deadline_) {
    // Rounding up turns 0.4 ms left into 1 ms; rounding down would give 0 and end the exchange
    // early.
    auto left = std::chrono::ceil<net::Millis>(*deadline_ - std::chrono::steady_clock::now());
    if (left <= net::Millis(0)) return false;
    if (s_.setRecvTimeout(std::min(left, wait_))) return false;  // unlimited, a read could outlast the deadline
  }
  char chunk[4096];
  auto n = s_.recvSome(chunk, std::min(sizeof chunk, limit - buf_.size()));
  if (!n.ok() || n.value == 0) return false;
  buf_.append(chunk, n.value);
  return true;
}

bool ClientReader::readExact(uint8_t* out, size_t n) {
  while (buf_.size() - pos_ < n)
    if (!fill(pos_ + n + 4096)) return false;
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  return true;
}

void sniffClient(net::Socket& conn, ClientReader& in, Metadata& md) {
  // Socket options on an open connection: a failure would be a wrong handle, and the reads still end with the
  // connection.
  (void)conn.setRecvTimeout(kSniffWait);
  // Both limits are needed: with a deadline, fill resets the socket timeout from wait_; without
  // one, only the socket's own setting applies.
  in.setWait(kSniffWait);
  const auto deadline = std::chrono::steady_clock::now() + kSniffWait;
  route::Sniffed probe;
  while (route::sniffStream(reinterpret_cast<const uint8_t*>(in.unread().data()), in.unread().size(), &probe) ==
             route::SniffState::NeedMore &&
         std::chrono::steady_clock::now() < deadline) {
    if (!in.fill(in.unread().size() + 32 * 1024)) break;
  }
  sniffInto(md, reinterpret_cast<const uint8_t*>(in.unread().data()), in.unread().size());
  (void)conn.setRecvTimeout(kHandshakeTimeout);
  in.setWait(kHandshakeTimeout);
}

void relay(Runtime& rt, net::Socket& client, OpenedTcp& o, std::string_view early) {
  auto watch = rt.interrupter.watch(o.upstream);
  (void)client.setRecvTimeout(net::Millis(0));  // no limit while relaying, as above
  if (!early.empty()) {
    // These bytes do not pass through pipeTcp, so they are counted here.
    o.tracked.addUpload(early.size());
    if (o.upstream.sendAll(early.data(), early.size())) return;
  }
  pipeTcp(client, o.upstream, o.tracked, rt.workers);
}

}  // namespace qx::engine
