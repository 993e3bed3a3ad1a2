#include "kq1bridge/tcp_relay.h"

#include <thread>

#include "common/format.h"
#include "common/loop.h"
#include "kq1bridge/socks.h"

namespace qx::kq1bridge {

namespace {

using Steady = std::chrono::steady_clock;
// How often a waiting downstream looks at the upstream side and at shutdown.
constexpr auto kPollSlice = std::chrono::milliseconds(200);
// At most this many queued chunks go out in one write: a busy stream then
// costs one system call per burst instead of one per relay message.
constexpr size_t kWriteBatch = 48;

// The chunks taken at once, joined in out for one write. out is kept by the
// caller, so a busy stream reuses its memory instead of asking for fresh
// pages for every burst.
ByteView joinChunks(const std::vector<Bytes>& chunks, Bytes& out) {
  if (chunks.size() == 1) return chunks.front();
  out.clear();
  for (const auto& b : chunks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A carried connection may be quiet for as long as the application likes.
Error liftTimeLimits(net::Socket& conn) {
  if (Error e = conn.setRecvTimeout(net::Millis(0))) return e;
  return conn.setSendTimeout(net::Millis(0));
}

// Tells the downstream side when to give up waiting: at shutdown, or when the
// upstream side has ended and nothing has come from the relay for the quiet
// limit since then.
class QuietWatch {
 public:
  QuietWatch(Context& ctx, StopSignal& upstreamDone) : ctx_(ctx), done_(upstreamDone) {}
  void heard() { last_ = Steady::now(); }
  bool expired() {
    if (ctx_.stopping) return true;
    if (!done_.stopped()) return false;
    if (!sawDone_) {
      sawDone_ = true;
      last_ = std::max(last_, Steady::now());
    }
    return Steady::now() - last_ >= ctx_.timings.quietAfterUpstream;
  }

 private:
  Context& ctx_;
  StopSignal& done_;
  bool sawDone_ = false;
  Steady::time_point last_ = Steady::now();
};

// Answers a CONNECT that failed and passes on why. The client may already
// have gone, in which case the answer cannot be written: the error that ends
// the connection is still the one to report.
Error failWith(net::Socket& conn, uint8_t code, Error why) {
  (void)reply(conn, code);
  return why;
}

}  // namespace

Error sendReliable(kq1::Client& c, ByteView p) {
  for (;;) {
    Error e = c.SendReliable(p);
    if (!errorIs(e, kq1::ErrWindowFull)) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FirstAnswer awaitFirst(kq1::Client& c, Dur limit) {
  FirstAnswer r;
  const auto deadline = Steady::now() + limit;
  for (;;) {
    const auto left = deadline - Steady::now();
    if (left <= Dur::zero()) return r;
    Bytes m;
    switch (c.Recv().popFor(left, &m)) {
      case kq1::Chan<Bytes>::Status::Timeout: return r;
      case kq1::Chan<Bytes>::Status::Closed: r.closed = true; return r;
      case kq1::Chan<Bytes>::Status::Item: break;
    }
    if (m.empty()) continue;
    if (m[0] == kConnData) {
      r.early.insert(r.early.end(), m.begin() + 1, m.end());
      continue;
    }
    r.ok = true;
    r.answer = std::move(m);
    return r;
  }
}

Error handleConnect(net::Socket& conn, Context& ctx, MuxHolder& holder, const std::string& target) {
  if (Error e = liftTimeLimits(conn)) return failWith(conn, kRepFailure, e);
  if (auto m = holder.getMux()) {
    auto s = m->Open(target);
    if (s.ok()) {
      if (Error e = reply(conn, kRepSuccess)) {
        // The client is gone; the relay is told to drop the stream, and if
        // that cannot be sent either the multiplexer is failing as a whole.
        (void)s.value->Close();
        return e;
      }
      ctx.log.printf("CONNECT %s mux会话=%d", target, m->Session());
      return pumpSOCKSToStream(conn, ctx, s.value);
    }
    if (errorIs(s.err, kq1::ErrMuxDead)) {
      holder.clearIf(m);
    } else if (errorIs(s.err, kq1::ErrMuxTimeout)) {
      holder.markMuxUnsupported();
    } else {
      return failWith(conn, kRepRefused, errorf("mux 远端拨 %s 失败: %v", target, s.err));
    }
  }
  return handleConnectLegacy(conn, ctx, target);
}

Error pumpSOCKSToStream(net::Socket& conn, Context& ctx, const kq1::MuxStreamPtr& stream) {
  StopSignal done;
  std::thread up([&] {
    Bytes buf(kReadChunk);
    for (;;) {
      auto n = conn.recvSome(buf.data(), buf.size());
      if (!n.ok() || n.value == 0) break;
      if (stream->SendPieces(ByteView(buf.data(), n.value), kMaxPiece)) break;
    }
    done.stop();
  });

  QuietWatch quiet(ctx, done);
  bool writeFailed = false;
  Bytes out;
  std::vector<Bytes> chunks;
  out.reserve(64 * 1024);
  for (;;) {
    chunks.clear();
    auto st = stream->Recv().popAllFor(kPollSlice, chunks, kWriteBatch);
    if (st == kq1::Chan<Bytes>::Status::Closed) break;
    if (st == kq1::Chan<Bytes>::Status::Timeout) {
      if (quiet.expired()) break;
      continue;
    }
    quiet.heard();
    ByteView all = joinChunks(chunks, out);
    if (conn.sendAll(all.data(), all.size())) {
      writeFailed = true;
      break;
    }
  }
  if (stream->wasReset()) {
    // The stream was cut off with data still owed: an orderly end would
    // tell the client it got everything.
    conn.abortConnection();
  } else {
    conn.shutdownBoth();
  }
  // Closing sends the stream's close message once. If it cannot be sent the
  // multiplexer is failing, and its own end closes the stream at the relay.
  if (writeFailed) (void)stream->Close();
  up.join();
  (void)stream->Close();
  return {};
}

Error handleConnectLegacy(net::Socket& conn, Context& ctx, const std::string& target) {
  if (Error e = liftTimeLimits(conn)) return failWith(conn, kRepFailure, e);
  auto dialed = kq1::Dial(ctx.server, ctx.psk);
  if (!dialed.ok()) return failWith(conn, kRepRefused, dialed.err);
  kq1::ClientPtr c = dialed.value;
  struct CloseAtEnd {
    kq1::Client& c;
    ~CloseAtEnd() { c.Close(); }
  } closeAtEnd{*c};

  Bytes connect{kConnConnect};
  connect.insert(connect.end(), target.begin(), target.end());
  if (Error e = sendReliable(*c, connect)) return failWith(conn, kRepFailure, e);
  FirstAnswer first = awaitFirst(*c, ctx.timings.connectAnswer);
  if (!first.ok)
    return failWith(conn, kRepFailure, first.closed ? kq1::ErrClosed : Error::make("等服务端拨号结果超时"));
  if (first.answer[0] == kConnClose) return failWith(conn, kRepRefused, Error::make(fmt("远端拨 %s 失败", target)));
  if (Error e = reply(conn, kRepSuccess)) return e;
  ctx.log.printf("CONNECT %s 会话=%d", target, c->Session());
  if (!first.early.empty() && conn.sendAll(first.early.data(), first.early.size())) return {};

  StopSignal done;
  std::thread up([&] {
    Bytes buf(kReadChunk);
    Bytes msg;
    msg.reserve(1 + kMaxPiece);
    for (;;) {
      auto n = conn.recvSome(buf.data(), buf.size());
      if (!n.ok() || n.value == 0) break;
      for (size_t off = 0; off < n.value; off += kMaxPiece) {
        size_t len = std::min(kMaxPiece, n.value - off);
        msg.assign(1, kConnData);
        msg.insert(msg.end(), buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + len));
        // A send fails only once the session has ended, which the
        // downstream side sees and ends the connection on.
        (void)sendReliable(*c, msg);
      }
    }
    const uint8_t closeMsg[1] = {kConnClose};
    (void)sendReliable(*c, ByteView(closeMsg, 1));  // as above
    done.stop();
  });

  QuietWatch quiet(ctx, done);
  for (;;) {
    Bytes m;
    auto st = c->Recv().popFor(kPollSlice, &m);
    if (st == kq1::Chan<Bytes>::Status::Closed) break;  // the session ended
    if (st == kq1::Chan<Bytes>::Status::Timeout) {
      if (quiet.expired()) break;
      continue;
    }
    quiet.heard();
    if (m.empty()) continue;
    if (m[0] == kConnClose) break;
    if (m[0] != kConnData || m.size() == 1) continue;
    if (conn.sendAll(m.data() + 1, m.size() - 1)) break;
  }
  c->Close();
  conn.shutdownBoth();
  up.join();
  return {};
}

}  // namespace qx::kq1bridge
