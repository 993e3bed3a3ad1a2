/*
 * Drives one client QUIC connection as a state machine without a socket, thread or timer of its
 * own: the caller feeds packets to receive(), calls onTimeout() once deadline() has passed, and
 * gets outgoing packets through the Sender given to flush(). ngtcp2 does the transport, and
 * nghttp3 is set up on the first request(). Raw streams, requests and datagrams sit in queues
 * inside Impl; the public methods fill and drain them, and the library callbacks do the same from
 * the network side. Writes and close() put nothing on the wire until the next flush(). A fatal
 * error or a close ends in one sticky `done` state, whose error later calls return.
 */
#include "engine/quic/connection.h"

#include <gnutls/crypto.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "common/format.h"
#include "engine/quic/tls.h"

namespace qx::engine::quic {

namespace {

// Raw stream bytes live in fixed chunks that never move: ngtcp2 points into
// them until the server acknowledges the bytes.
constexpr size_t kChunk = 16 * 1024;
// Sizes Impl::pkt and is given to ngtcp2 as the largest payload; flush() passes the smaller of
// ngtcp2's current limit and this buffer, so a packet cannot outgrow it.
constexpr size_t kMaxUdpPayload = 1452;  // what we send at most (PMTUD may find less)
// QUIC's short header: flags, up to 20 bytes of connection id, up to 4 of
// packet number; then the AEAD tag; and the DATAGRAM frame's type and length.
constexpr size_t kShortHeaderMax = 1 + 20 + 4;
constexpr size_t kAeadTag = 16;
constexpr size_t kDatagramFrameHead = 1 + 2;
// A datagram that no packet takes after this many tries is dropped, so an
// unsendable one cannot block the queue.
constexpr int kDatagramTries = 3;

// ngtcp2 compares these time stamps with one another, so initial_ts and the `now` of later calls
// have to come from the same clock.
ngtcp2_tstamp toTs(MonoTime t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// UINT64_MAX is how ngtcp2 says that no timer is set. Converted like other values it would turn
// into -1 ns, a moment just before the clock's epoch, and the caller would see a deadline long
// past.
MonoTime fromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return MonoTime::max();
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(ts)));
}

uint64_t toNs(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * NGTCP2_MILLISECONDS; }

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: tolower is undefined for a negative char.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Received bytes waiting for the caller.
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  void append(const uint8_t* p, size_t n) {
    // Taken bytes are cut off once they make up at least half of the buffer, so a move costs no
    // more than what was already read. With 100 bytes held and 60 taken, 40 are moved; with 30
    // taken nothing moves and the buffer just grows.
    if (head_ > 0 && head_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(head_));
      head_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
  }
  size_t take(uint8_t* out, size_t n) {
    n = std::min(n, size());
    if (n == 0) return 0;
    std::memcpy(out, buf_.data() + head_, n);
    head_ += n;
    // A drained queue starts again at the front, which keeps the vector's capacity and spares the
    // next append the move.
    if (head_ == buf_.size()) buf_.clear(), head_ = 0;
    return n;
  }

 private:
  std::vector<uint8_t> buf_;
  // Bytes before head_ were already taken; the unread ones are [head_, buf_.size()).
  size_t head_ = 0;
};

// Bytes written to a raw stream: [base, base + size) are held; the first
// `sent - base` of them have been handed to ngtcp2 and wait for their ack.
class SendBuffer {
 public:
  // Counts from the start of the oldest chunk, so acknowledged bytes in a chunk that is not yet
  // full still count. After 20000 bytes, all acknowledged, the first 16384 are freed and 3616 stay
  // held. streamRoom() subtracts this from cfg.streamSendBuffer, which therefore has to be at
  // least kChunk: a smaller limit could be used up by a partial chunk that acked() does not free.
  size_t held() const { return static_cast<size_t>(end_ - base_); }
  size_t unsent() const { return static_cast<size_t>(end_ - sent_); }
  void append(const uint8_t* p, size_t n) {
    while (n) {
      // A new chunk is opened when the last one is full, so the chunks before the last are full
      // ones. Writing 20000 bytes to an empty buffer fills one with 16384 and puts 3616 in the
      // next.
      if (chunks_.empty() || chunks_.back()->len == kChunk) chunks_.push_back(std::make_unique<Chunk>());
      Chunk& c = *chunks_.back();
      size_t k = std::min(n, kChunk - c.len);
      std::memcpy(c.data + c.len, p, k);
      c.len += k;
      p += k;
      n -= k;
      end_ += k;
    }
  }
  // Up to max vectors over the unsent bytes.
  size_t unsentVecs(ngtcp2_vec* v, size_t max) const {
    size_t n = 0;
    // `off` is the stream offset at which the current chunk begins. With base_ 0, sent_ 16000 and
    // end_ 20000, the first vector covers the last 384 bytes of chunk one and the second the 3616
    // bytes of chunk two.
    uint64_t off = base_;
    for (const auto& c : chunks_) {
      if (n == max) break;
      uint64_t cEnd = off + c->len;
      if (cEnd > sent_) {
        size_t from = sent_ > off ? static_cast<size_t>(sent_ - off) : 0;
        v[n].base = c->data + from;
        v[n].len = c->len - from;
        ++n;
      }
      off = cEnd;
    }
    return n;
  }
  // n is what ngtcp2 reported as taken, so sent_ cannot pass end_. The bytes stay in their chunks,
  // since ngtcp2 may have to send them again.
  void markSent(size_t n) { sent_ += n; }
  // The server has everything below offset.
  void acked(uint64_t offset) {
    // A chunk goes when it is full and wholly acknowledged. A partial one has to stay, because
    // append() still writes into it and base_ moves in steps of kChunk.
    while (!chunks_.empty() && chunks_.front()->len == kChunk && base_ + kChunk <= offset) {
      chunks_.pop_front();
      base_ += kChunk;
    }
  }

 private:
  struct Chunk {
    uint8_t data[kChunk];
    size_t len = 0;
  };
  // Owning the chunks through pointers keeps their addresses fixed while the deque grows and
  // shrinks.
  std::deque<std::unique_ptr<Chunk>> chunks_;
  // Absolute stream offsets, with base_ <= sent_ <= end_.
  uint64_t base_ = 0, sent_ = 0, end_ = 0;
};

// An entry has two users, ngtcp2 and the caller. It is erased when both are through with it: by
// streamClose if `released` was set first, by streamRelease if `closed` was, or by streamRelease
// once the connection is done.
struct RawStream {
  SendBuffer out;
  ByteQueue in;
  bool finWanted = false;  // the caller finished its side
  bool finSent = false;    // ngtcp2 took the FIN
  bool finReceived = false;
  bool broken = false;    // reset or stop-sending from the server, or aborted here
  bool closed = false;    // ngtcp2 is done with it
  bool released = false;  // the caller is done with it
  bool blocked = false;   // flow control stopped it in the current flush
};

// A submitted request keeps its entry for the life of the connection, because isH3Stream()
// recognises the stream by it; `released` just hides the response from the caller.
struct Request {
  Response resp;
  bool headersDone = false;
  bool ended = false;
  bool released = false;
};

}  // namespace

std::string Response::header(const std::string& name) const {
  // The first match wins when a name is repeated. An absent header and one with an empty value
  // both give "".
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return h.value;
  return "";
}

// ngtcp2, nghttp3 and connRef all hold this object's address as their user data, so it lives on
// the heap and must not be moved.
struct Connection::Impl {
  Config cfg;
  ngtcp2_crypto_conn_ref connRef{};
  std::unique_ptr<TlsSession> tls;
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  MonoTime started{}, lastRecv{};
  bool handshakeDone = false;
  bool closing = false;  // close() asked for CONNECTION_CLOSE
  // Set once by fail() and not cleared again. From then on the public methods no longer drive
  // ngtcp2; flush() can still send a close that is pending.
  bool done = false;
  // True after a failed TLS handshake, which tlsRefused() lets the caller tell apart from network
  // trouble.
  bool refused = false;
  Error err;
  // What a CONNECTION_CLOSE will say. The HTTP/3 error paths fill it in before they fail, and
  // closeAfter() leaves such a more exact reason alone.
  ngtcp2_connection_close_error lastError{};

  std::map<int64_t, RawStream> streams;
  int64_t nextServe = -1;  // round-robin position among raw streams
  std::map<int64_t, Request> requests;
  std::deque<std::vector<uint8_t>> outDatagrams, inDatagrams;
  // Packets that left without the datagram at the head of the queue. The count lasts from one
  // flush to the next and starts over with a new head.
  int headDatagramTries = 0;
  std::array<uint8_t, kMaxUdpPayload> pkt{};

  // The destructor body runs before the members are destroyed, so both library objects are gone
  // before the TLS session and the stream buffers they point into.
  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
  }

  // The server is allowed no bidirectional streams, so a bidirectional id is one of ours, and it
  // belongs to HTTP/3 when request() recorded it. Unidirectional streams carry only HTTP/3 control
  // and QPACK data here.
  bool isH3Stream(int64_t id) const { return !ngtcp2_is_bidi_stream(id) || requests.count(id); }

  // The first cause wins; errors that follow from it do not overwrite it. An empty Error marks an
  // orderly close.
  void fail(Error e) {
    if (!done) {
      done = true;
      err = std::move(e);
    }
  }

  // --- ngtcp2 callbacks -------------------------------------------------------

  static Impl* self(void* p) { return static_cast<Impl*>(p); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

  // The id and its stateless reset token both have to be unpredictable, so a failing random source
  // fails the callback and with it the connection.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    self(ud)->handshakeDone = true;
    return 0;
  }

  // ngtcp2 opens the receive windows no further than it is told to, so each byte must be credited
  // exactly once, to its stream and to the connection. Where that happens depends on who consumes
  // it: here, in the nghttp3 callbacks, or in streamRead() and streamRelease(). Missing credit
  // would in time stall the whole connection.
  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    Impl* c = self(ud);
    const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    if (c->isH3Stream(id)) {
      if (!c->h3) {  // the server spoke HTTP/3 before we did: take its credit back, ignore it
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
      }
      nghttp3_ssize n = nghttp3_conn_read_stream(c->h3, id, data, len, fin);
      if (n < 0) {
        // The HTTP/3 code has to be stored before returning, as the return value just says that a
        // callback failed; closeAfter() then sends this code rather than a generic one.
        ngtcp2_connection_close_error_set_application_error(&c->lastError,
                                                            nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)),
                                                            nullptr, 0);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // n leaves out the payload of DATA frames, which h3RecvData credits, so the two together
      // cover what arrived without counting it twice.
      ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
      ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
      return 0;
    }
    auto it = c->streams.find(id);
    if (it == c->streams.end() || it->second.released) {
      // Nobody reads it any more: credit it at once so the connection keeps moving.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // No credit is given yet: streamRead() does that as the caller takes the bytes. A slow reader
    // thus lets the window close, which bounds what piles up in `in`.
    it->second.in.append(data, len);
    if (fin) it->second.finReceived = true;
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    Impl* c = self(ud);
    if (c->isH3Stream(id)) {
      // nghttp3 wants the number of newly acknowledged bytes, whereas SendBuffer::acked below
      // wants the absolute offset they reach.
      if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    }
    auto it = c->streams.find(id);
    // ngtcp2 reports acknowledged stream data in order and without gaps, so offset + len means
    // that everything below it has arrived.
    if (it != c->streams.end()) it->second.out.acked(offset + len);
    return 0;
  }

  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Impl* c = self(ud);
    if (c->isH3Stream(id)) {
      if (c->h3) {
        // Without the flag the code was not set by an application, so nghttp3 is told of an
        // ordinary end.
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
        int rv = nghttp3_conn_close_stream(c->h3, id, code);
        // nghttp3 may not know the stream, for instance when it has already dropped it, and that
        // is no reason to end the connection.
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      auto r = c->requests.find(id);
      // Set here as well as in h3StreamClose, so a request also ends when nghttp3 had no stream to
      // report on. requestFailed() depends on it.
      if (r != c->requests.end()) r->second.ended = true;
      return 0;
    }
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    // A non-zero code before the server's FIN means its data was cut short. After the FIN the data
    // is complete, and the caller can still read it from `in` as a normal end.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && code != 0 && !it->second.finReceived)
      it->second.broken = true;
    it->second.closed = true;
    if (it->second.released) c->streams.erase(it);
    return 0;
  }

  // The peer reset a stream, or asked us to stop sending on it: either way
  // HTTP/3 reads no more of it, and one of ours is broken.
  int peerEndedStream(int64_t id) {
    if (isH3Stream(id)) return h3 && nghttp3_conn_shutdown_stream_read(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    auto it = streams.find(id);
    // Bytes already received stay readable; flush() skips the stream from now on.
    if (it != streams.end()) it->second.broken = true;
    return 0;
  }
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    return self(ud)->peerEndedStream(id);
  }
  static int stopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) { return self(ud)->peerEndedStream(id); }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Impl* c = self(ud);
    // Undoes the nghttp3_conn_block_stream of flush(); without it nghttp3 would not offer the
    // stream's data again. Raw streams need nothing here, since flush() clears their `blocked`
    // mark each time it starts.
    if (c->isH3Stream(id) && c->h3 && nghttp3_conn_unblock_stream(c->h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    Impl* c = self(ud);
    if (c->inDatagrams.size() < c->cfg.datagramQueue) c->inDatagrams.emplace_back(data, data + len);
    return 0;  // a full queue drops, as a socket would
  }

  // The pointer is looked up at the time of the call because the TLS session receives the
  // reference before the ngtcp2 connection exists.
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  // --- nghttp3 callbacks ------------------------------------------------------

  static int h3RecvData(nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* ud, void*) {
    Impl* c = self(ud);
    // A response body is not used: hand its credit straight back.
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }

  // nghttp3 left these bytes out of an earlier nghttp3_conn_read_stream result and has processed
  // them since, so their credit falls due now.
  static int h3DeferredConsume(nghttp3_conn*, int64_t id, size_t consumed, void* ud, void*) {
    Impl* c = self(ud);
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, consumed);
    ngtcp2_conn_extend_max_offset(c->conn, consumed);
    return 0;
  }

  static int h3RecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                          void* ud, void*) {
    Impl* c = self(ud);
    auto r = c->requests.find(id);
    if (r == c->requests.end()) return 0;
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string hn(reinterpret_cast<const char*>(n.base), n.len), hv(reinterpret_cast<const char*>(v.base), v.len);
    if (hn == ":status") {
      int status = 0;
      for (char ch : hv) {
        // The limit is tested before the next digit is added, so the number cannot grow past four
        // digits and overflow. "200" goes 2, 20, 200; in "20000" the fifth digit finds 2000 and
        // fails the callback.
        if (ch < '0' || ch > '9' || status > 999) return NGHTTP3_ERR_CALLBACK_FAILURE;
        status = status * 10 + (ch - '0');
      }
      r->second.resp.status = status;
    } else if (r->second.resp.headers.size() < 64) {
      // Headers beyond the 64th are dropped without an error, which bounds what a response can
      // store.
      r->second.resp.headers.push_back({std::move(hn), std::move(hv)});
    }
    return 0;
  }

  static int h3EndHeaders(nghttp3_conn*, int64_t id, int, void* ud, void*) {
    Impl* c = self(ud);
    auto r = c->requests.find(id);
    if (r != c->requests.end()) r->second.headersDone = true;
    return 0;
  }

  static int h3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    // nghttp3 decides that a stream should stop, but ngtcp2 owns the frames, so this and the next
    // callback pass the decision on.
    ngtcp2_conn_shutdown_stream_read(self(ud)->conn, id, code);
    return 0;
  }

  static int h3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    ngtcp2_conn_shutdown_stream_write(self(ud)->conn, id, code);
    return 0;
  }

  static int h3StreamClose(nghttp3_conn*, int64_t id, uint64_t, void* ud, void*) {
    Impl* c = self(ud);
    auto r = c->requests.find(id);
    if (r != c->requests.end()) r->second.ended = true;
    return 0;
  }

  // Runs before each request but does its work on the first one, so a connection used just for raw
  // streams and datagrams opens no HTTP/3 streams.
  Error setupHttp3() {
    if (h3) return {};
    // Three are needed: the control stream, the QPACK encoder stream and the QPACK decoder stream.
    // Checking first avoids opening some of them in vain.
    if (ngtcp2_conn_get_streams_uni_left(conn) < 3)
      return Error::make("quic: the server allows too few streams for HTTP/3");
    nghttp3_callbacks cb{};
    cb.stream_close = h3StreamClose;
    cb.recv_data = h3RecvData;
    cb.deferred_consume = h3DeferredConsume;
    cb.recv_header = h3RecvHeader;
    cb.end_headers = h3EndHeaders;
    cb.stop_sending = h3StopSending;
    cb.reset_stream = h3ResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    // With no dynamic table the server's header blocks refer to no earlier state, so none has to
    // wait for another stream's data and no blocked streams need to be allowed.
    settings.qpack_max_dtable_capacity = 0;
    settings.qpack_blocked_streams = 0;
    if (nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0) {
      h3 = nullptr;
      return Error::make("quic: http/3 set-up failed");
    }
    int64_t ctrl = -1, enc = -1, dec = -1;
    // nghttp3 needs these streams bound before a request is submitted. The chain stops at the
    // first call that fails.
    if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3, ctrl) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0 || nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0)
      return Error::make("quic: http/3 control streams could not be opened");
    return {};
  }

  // The text of a CONNECTION_CLOSE the server sent.
  std::string peerCloseText() {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    // The reason pointer may be null when the server gave no text, and a std::string must not be
    // built from a null pointer.
    std::string reason(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const uint8_t*>("")),
                       cc.reasonlen);
    std::string kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
    std::string text = fmt("the server closed the connection (%s error 0x%x", kind, cc.error_code);
    if (!reason.empty()) text += fmt(": %q", reason);
    return text + ")";
  }

  // A failed ngtcp2 call on the way in: why, in words, and the close to send.
  Error inboundFailure(int rv) {
    if (rv == NGTCP2_ERR_CRYPTO) {
      // Any TLS failure counts as refused. The certificate check's own text is preferred, since
      // the alert number says far less.
      refused = true;
      std::string why = tls->verifyFailure();
      if (!why.empty())
        return Error::make(fmt("tls handshake with %q: certificate verification failed: %s", cfg.serverName, why));
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      return Error::make(fmt("tls handshake with %q failed (alert %d)", cfg.serverName, alert));
    }
    // In these states the server's own close is the cause, so its text becomes the error.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) return Error::make(peerCloseText());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return Error::make("quic: idle timeout");
    // This is the one case here that carries the timeout code, so callers can recognise it without
    // reading the text.
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      return Error::withCode(fmt("quic: handshake with %s timed out", cfg.remote.toString()), net::timeoutCode());
    return Error::make(fmt("quic: %s", std::string(ngtcp2_strerror(rv))));
  }

  // After a fatal error: a CONNECTION_CLOSE for the server when one is due.
  void closeAfter(int rv, const Sender* send, MonoTime now) {
    // In these cases nothing is sent: the connection is closing already, or it timed out and is
    // dropped silently.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_IDLE_CLOSE ||
        rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT || rv == NGTCP2_ERR_DROP_CONN)
      return;
    // Type transport with code 0 is the default set in connect(), meaning that no one has stored a
    // more exact reason yet.
    if (lastError.error_code == 0 && lastError.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&lastError, ngtcp2_conn_get_tls_alert(conn),
                                                                    nullptr, 0);
      else ngtcp2_connection_close_error_set_transport_error_liberr(&lastError, rv, nullptr, 0);
    }
    // receive() and onTimeout() have no Sender and pass null. The close then waits for the next
    // flush(), which deadline() makes due at once.
    pendingClose = true;
    if (send) writeClose(now, *send);
  }

  bool pendingClose = false;

  void writeClose(MonoTime now, const Sender& send) {
    // Cleared before the attempt, so the close is tried once whether or not it can be written.
    pendingClose = false;
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &lastError,
                                                        toTs(now));
    if (n > 0) (void)send(pkt.data(), static_cast<size_t>(n));  // a courtesy to the peer: we close either way
  }

  // The next raw stream with something to write, after the last one served.
  RawStream* nextWritable(int64_t* id) {
    if (streams.empty()) return nullptr;
    // Starts just past the last stream served and wraps around, so one busy stream cannot starve
    // the others. With streams 0, 4 and 8 and 4 served last, the order is 8, 0, 4; the initial -1
    // starts at the lowest id.
    auto it = streams.upper_bound(nextServe);
    for (size_t i = 0; i < streams.size(); ++i, ++it) {
      if (it == streams.end()) it = streams.begin();
      RawStream& s = it->second;
      if (s.closed || s.broken || s.blocked) continue;
      // A FIN alone is work too: a stream whose bytes have gone out comes up once more to send it.
      if (s.out.unsent() > 0 || (s.finWanted && !s.finSent)) {
        *id = it->first;
        return &s;
      }
    }
    return nullptr;
  }

  // The smaller of what the server accepts and what fits in one packet; 0 means that no datagram
  // can be sent now. For a path of 1452 bytes and an announced frame size of 65535, the packet
  // allows 1452 - 25 - 16 - 3 = 1408 and the frame 65532, so the result is 1408.
  size_t maxDatagramPayload() const {
    if (!handshakeDone) return 0;
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
    if (!p || p->max_datagram_frame_size <= kDatagramFrameHead) return 0;
    size_t byFrame = static_cast<size_t>(std::min<uint64_t>(p->max_datagram_frame_size, 65535)) - kDatagramFrameHead;
    size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    size_t byPacket = path > kShortHeaderMax + kAeadTag + kDatagramFrameHead
                          ? path - kShortHeaderMax - kAeadTag - kDatagramFrameHead
                          : 0;
    return std::min(byFrame, byPacket);
  }

  // Builds packets until there is nothing to write, congestion control says wait, or the burst
  // limit is reached. One packet may collect frames from several passes of the loop; it is
  // complete when ngtcp2 returns a positive length.
  Error flush(MonoTime now, const Sender& send) {
    // Comes before the `done` test because a fatal error sets `done` and may still owe the server
    // a close. A close the caller asked for becomes `done` here, with an empty error.
    if (pendingClose || (closing && !done)) {
      writeClose(now, send);
      if (closing) fail(Error());
    }
    if (done) return err;
    const ngtcp2_tstamp ts = toTs(now);
    const size_t maxPayload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // Limits one call to ngtcp2's send quantum, but to no less than one packet. A quantum of 14520
    // with payloads of 1452 gives 10 packets.
    const size_t maxPackets = std::max<size_t>(1, quantum / std::max<size_t>(maxPayload, 1));
    const size_t bufLen = std::min(maxPayload, pkt.size());
    // Credit may have arrived since the last flush, so each stream gets a new try.
    for (auto& [id, s] : streams) s.blocked = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    size_t packets = 0;
    bool datagramTried = false;  // the head datagram already offered to the packet being built
    for (;;) {
      ngtcp2_ssize n = 0;
      // Datagrams first: they carry the latency-sensitive traffic.
      if (!outDatagrams.empty() && !datagramTried && handshakeDone) {
        // A datagram that does not fit is offered once per packet; otherwise the loop would go on
        // offering it and the streams would not get their turn. The mark is cleared when a
        // datagram leaves the queue or a packet is sent.
        datagramTried = true;
        auto& d = outDatagrams.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, pkt.data(), bufLen, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) accepted = 1;  // larger than the server takes: dropped
        // A try counts when a packet was finished without the datagram. A result of 0, when
        // congestion control holds everything back, does not count.
        if (!accepted && n > 0 && ++headDatagramTries >= kDatagramTries) accepted = 1;  // fits no packet: dropped
        if (accepted) {
          outDatagrams.pop_front();
          headDatagramTries = 0;
          datagramTried = false;
        }
        // The packet still has room, or was not touched, so the loop goes on to the next datagram
        // or to the streams.
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      } else {
        // HTTP/3 streams, then raw streams, then nothing (acks, control frames).
        int64_t id = -1;
        int fin = 0;
        std::array<ngtcp2_vec, 16> vec{};
        size_t cnt = 0;
        RawStream* raw = nullptr;
        // Without connection-level credit no HTTP/3 stream data could be sent, so nghttp3 is not
        // asked. It leaves id at -1 when it has nothing to offer.
        if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
          nghttp3_ssize sv = nghttp3_conn_writev_stream(h3, &id, &fin, reinterpret_cast<nghttp3_vec*>(vec.data()),
                                                        vec.size());
          if (sv < 0) {
            ngtcp2_connection_close_error_set_application_error(&lastError,
                                                                nghttp3_err_infer_quic_app_error_code(static_cast<int>(sv)),
                                                                nullptr, 0);
            closeAfter(NGTCP2_ERR_CALLBACK_FAILURE, &send, now);
            fail(Error::make(fmt("http/3: %s", std::string(nghttp3_strerror(static_cast<int>(sv))))));
            return err;
          }
          cnt = static_cast<size_t>(sv);
        }
        if (id < 0) {
          raw = nextWritable(&id);
          if (raw) {
            cnt = raw->out.unsentVecs(vec.data(), vec.size());
            // The FIN waits until no unsent bytes are left and then goes out as an empty write,
            // because the 16 vectors may not cover the whole buffer. With 100 bytes and a finish
            // pending, one pass writes the 100 bytes, and the next has cnt 0 and fin 1, gets
            // written 0 and sets finSent.
            fin = raw->finWanted && raw->out.unsent() == 0;
          } else {
            id = -1;
          }
        }
        // MORE lets ngtcp2 keep the packet open for further frames. Once no stream has data, the
        // call with id -1 completes it.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize written = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pkt.data(), bufLen, &written, flags, id, vec.data(), cnt, ts);
        // Must come before the checks of n, since data can be taken both when the packet stays
        // open and when it is finished. A value of -1 means that no stream frame went in, while 0
        // can be a lone FIN.
        if (written >= 0 && id >= 0) {
          if (raw) {
            // All of the buffered bytes and the FIN went in when written covers them.
            const bool finOut = fin && static_cast<size_t>(written) == raw->out.unsent();
            raw->out.markSent(static_cast<size_t>(written));
            if (finOut) raw->finSent = true;
            nextServe = id;
          } else if (h3 && nghttp3_conn_add_write_offset(h3, id, static_cast<size_t>(written)) != 0) {
            closeAfter(NGTCP2_ERR_CALLBACK_FAILURE, &send, now);
            fail(Error::make("http/3: write offset refused"));
            return err;
          }
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // The stream is set aside so that the next pass picks another; otherwise the loop would
          // choose it again without end.
          if (raw) raw->blocked = true;
          else if (h3) nghttp3_conn_block_stream(h3, id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Nothing more can be written on this stream, but the others go on, so this does not
          // fail the connection.
          if (raw) raw->broken = true;
          else if (h3) nghttp3_conn_shutdown_stream_write(h3, id);
          continue;
        }
      }
      if (n < 0) {
        int rv = static_cast<int>(n);
        closeAfter(rv, &send, now);
        fail(Error::make(fmt("quic: %s", std::string(ngtcp2_strerror(rv)))));
        return err;
      }
      if (n == 0) break;  // congestion control or pacing says wait
      // A failed send goes back to the caller but does not end the connection. To ngtcp2 the
      // packet counts as sent, so its loss recovery deals with it.
      if (auto e = send(pkt.data(), static_cast<size_t>(n))) {
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        return e;
      }
      datagramTried = false;
      if (++packets >= maxPackets) break;
    }
    // ngtcp2 works out from this when pacing allows the next packet, so it has to follow a burst
    // of writes.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    return {};
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this source file.
Connection::~Connection() = default;

// Prepares the connection without sending: the first flush() produces the opening handshake
// packet. The TLS session comes first, tied to connRef, and is handed to ngtcp2 once that
// connection exists.
Result<std::unique_ptr<Connection>> Connection::connect(const Config& cfg, MonoTime now) {
  auto impl = std::make_unique<Impl>();
  Impl* c = impl.get();
  c->cfg = cfg;
  c->started = c->lastRecv = now;
  ngtcp2_connection_close_error_default(&c->lastError);
  c->connRef.get_conn = Impl::connOf;
  c->connRef.user_data = c;
  TlsConfig tc;
  tc.serverName = cfg.serverName;
  tc.insecure = cfg.insecure;
  tc.alpn = cfg.alpn;
  tc.caFile = cfg.caFile;
  auto tls = TlsSession::create(tc, &c->connRef);
  if (!tls.ok()) return tls.err;
  c->tls = std::move(tls.value);

  ngtcp2_cid dcid{}, scid{};
  // The client has to invent the server's first connection id, and QUIC wants it random and at
  // least 8 bytes long.
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  scid.datalen = 8;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0)
    return Error::make("quic: no random connection id");

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Impl::rand;
  cb.get_new_connection_id = Impl::newConnectionId;
  cb.handshake_completed = Impl::handshakeCompleted;
  cb.recv_stream_data = Impl::recvStreamData;
  cb.acked_stream_data_offset = Impl::ackedStreamData;
  cb.stream_close = Impl::streamClose;
  cb.stream_reset = Impl::streamReset;
  cb.stream_stop_sending = Impl::stopSending;
  cb.extend_max_stream_data = Impl::extendMaxStreamData;
  cb.recv_datagram = Impl::recvDatagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = toTs(now);
  // BBR: it paces by the measured bandwidth and does not read random loss
  // as congestion, which suits lossy paths better than Reno or Cubic.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  // These are the ceilings up to which ngtcp2 may widen the receive windows; the transport
  // parameters below set where they start.
  settings.max_window = cfg.maxConnWindow;
  settings.max_stream_window = cfg.maxStreamWindow;
  settings.handshake_timeout = toNs(cfg.handshakeTimeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.streamWindow;
  params.initial_max_stream_data_bidi_remote = cfg.streamWindow;
  params.initial_max_stream_data_uni = cfg.streamWindow;
  params.initial_max_data = cfg.connWindow;
  params.initial_max_streams_bidi = 0;  // the server opens no streams towards us
  params.initial_max_streams_uni = 8;   // its HTTP/3 control and QPACK streams
  params.max_idle_timeout = toNs(cfg.idleTimeout);
  // Announces how large a DATAGRAM frame we accept; 0 tells the server to send none.
  params.max_datagram_frame_size = cfg.maxDatagramFrame;

  ngtcp2_path path{};
  path.local.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(cfg.local.raw()));
  path.local.addrlen = cfg.local.rawLen();
  path.remote.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(cfg.remote.raw()));
  path.remote.addrlen = cfg.remote.rawLen();
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  c);
  if (rv != 0) {
    // Keeps the destructor from deleting a connection that was not created.
    c->conn = nullptr;
    return Error::make(fmt("quic: %s", std::string(ngtcp2_strerror(rv))));
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls->native());
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Feeds one UDP payload to ngtcp2, which runs the callbacks above before this returns. A flush()
// should follow, since acknowledgements and replies are written there.
Error Connection::receive(const uint8_t* data, size_t len, MonoTime now) {
  Impl& c = *impl_;
  if (c.done) return c.err;
  // Packets are reported on the one path given in the configuration, so the caller passes in just
  // those that came from cfg.remote.
  ngtcp2_path path{};
  path.local.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(c.cfg.local.raw()));
  path.local.addrlen = c.cfg.local.rawLen();
  path.remote.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(c.cfg.remote.raw()));
  path.remote.addrlen = c.cfg.remote.rawLen();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, toTs(now));
  if (rv == 0) {
    c.lastRecv = now;
    return {};
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return {};  // undecryptable or stray: ignore it
  Error e = c.inboundFailure(rv);
  // The close is left pending, as there is no Sender here, and is recorded before fail() makes the
  // state final.
  c.closeAfter(rv, nullptr, now);
  c.fail(e);
  return e;
}

// Lets ngtcp2 act on timers that have run out, such as loss detection, idle and handshake limits.
// Whatever it wants to send as a result is written by the next flush().
Error Connection::onTimeout(MonoTime now) {
  Impl& c = *impl_;
  if (c.done) return c.err;
  int rv = ngtcp2_conn_handle_expiry(c.conn, toTs(now));
  if (rv == 0) return {};
  Error e = c.inboundFailure(rv);
  c.closeAfter(rv, nullptr, now);
  c.fail(e);
  return e;
}

Error Connection::flush(MonoTime now, const Sender& send) { return impl_->flush(now, send); }

MonoTime Connection::deadline() const {
  // The earliest possible time asks for a flush() at once. This is tested before `done`, because a
  // fatal error can leave both set and its close still has to go out.
  if (impl_->pendingClose || (impl_->closing && !impl_->done)) return MonoTime::min();
  if (impl_->done) return MonoTime::max();
  return fromTs(ngtcp2_conn_get_expiry(impl_->conn));
}

bool Connection::established() const { return impl_->handshakeDone && !impl_->done; }
bool Connection::closed() const { return impl_->done; }
const Error& Connection::error() const { return impl_->err; }
bool Connection::tlsRefused() const { return impl_->refused; }
void Connection::close() {
  if (impl_->done) return;
  // Replaces the stored reason with HTTP/3's "no error", so the server sees an orderly end.
  ngtcp2_connection_close_error_set_application_error(&impl_->lastError, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  impl_->closing = true;
}

void Connection::setKeepAlive(std::chrono::milliseconds every) {
  // ngtcp2 0.12 turns keep-alives off with 0 (later versions take UINT64_MAX,
  // which this one adds to a time stamp, so that it expires at once, always).
  ngtcp2_conn_set_keep_alive_timeout(impl_->conn, every.count() > 0 ? toNs(every) : 0);
}

// Moves when ngtcp2 accepts a packet without an error, not for one reported as discarded; it
// starts at the time of connect().
MonoTime Connection::lastReceived() const { return impl_->lastRecv; }

uint64_t Connection::bytesInFlight() const {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  return st.bytes_in_flight;
}

Result<int64_t> Connection::request(const std::string& method, const std::string& authority, const std::string& path,
                                    const std::vector<Header>& headers) {
  Impl& c = *impl_;
  if (c.done) return c.err;
  if (!c.handshakeDone) return Error::make("quic: request before the handshake completed");
  if (auto e = c.setupHttp3()) return e;
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
  if (rv != 0) return Error::make(fmt("quic: no stream for the request: %s", std::string(ngtcp2_strerror(rv))));
  // HTTP/3 requires the pseudo-headers to come before the ordinary ones.
  std::vector<Header> all = {{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp3_nv> nva;
  for (auto& h : all) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(h.name.data());
    nv.namelen = h.name.size();
    nv.value = reinterpret_cast<uint8_t*>(h.value.data());
    nv.valuelen = h.value.size();
    // With no flags set nghttp3 copies names and values, so `all` need only live until the submit
    // call below.
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  // Recorded before the submit so that isH3Stream() already assigns the id to HTTP/3 when the
  // first callback arrives.
  c.requests[id];
  // No data reader is given, so the request has no body.
  rv = nghttp3_conn_submit_request(c.h3, id, nva.data(), nva.size(), nullptr, nullptr);
  if (rv != 0) {
    c.requests.erase(id);
    return Error::make(fmt("http/3: request: %s", std::string(nghttp3_strerror(rv))));
  }
  return id;
}

std::optional<Response> Connection::response(int64_t id) const {
  auto it = impl_->requests.find(id);
  // Until the header block is complete there is nothing to return, so a half-filled header list is
  // not seen.
  if (it == impl_->requests.end() || !it->second.headersDone || it->second.released) return std::nullopt;
  return it->second.resp;
}

bool Connection::requestFailed(int64_t id) const {
  auto it = impl_->requests.find(id);
  if (it == impl_->requests.end()) return true;
  // Once the headers have arrived the request counts as answered, even if the stream or the
  // connection ends later.
  return !it->second.headersDone && (it->second.ended || impl_->done);
}

void Connection::releaseRequest(int64_t id) {
  // The id stays known as an HTTP/3 stream: later bytes on it still go to nghttp3.
  auto it = impl_->requests.find(id);
  if (it != impl_->requests.end()) it->second.released = true;
}

Result<int64_t> Connection::openStream() {
  Impl& c = *impl_;
  if (c.done) return c.err;
  if (!c.handshakeDone) return Error::make("quic: stream before the handshake completed");
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
  if (rv != 0) return Error::make(fmt("quic: no stream: %s", std::string(ngtcp2_strerror(rv))));
  // Creates the entry that the write, read and finish calls look up. The server learns of the
  // stream when its first bytes or FIN are flushed.
  c.streams[id];
  return id;
}

uint64_t Connection::streamsLeft() const {
  if (!impl_->handshakeDone || impl_->done) return 0;
  return ngtcp2_conn_get_streams_bidi_left(impl_->conn);
}

// With a limit of 65536 and 60000 bytes held, the room is 5536. It is 0 once a finish was asked
// for, since nothing may follow the FIN.
size_t Connection::streamRoom(int64_t id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return 0;
  const RawStream& s = it->second;
  if (s.broken || s.closed || s.finWanted || impl_->done) return 0;
  size_t held = s.out.held();
  return held >= impl_->cfg.streamSendBuffer ? 0 : impl_->cfg.streamSendBuffer - held;
}

size_t Connection::streamWrite(int64_t id, const uint8_t* data, size_t len) {
  size_t n = std::min(len, streamRoom(id));
  // A non-zero n proves that the entry exists, so operator[] cannot create one here. The caller
  // keeps whatever exceeded the room and offers it again later.
  if (n) impl_->streams[id].out.append(data, n);
  return n;
}

void Connection::streamFinish(int64_t id) {
  auto it = impl_->streams.find(id);
  // Bytes already buffered still go out first; asking twice changes nothing.
  if (it != impl_->streams.end()) it->second.finWanted = true;
}

// Returns 0 for an unknown stream, an empty queue and an ended one alike; streamReadDone() and
// streamBroken() tell these apart. Buffered bytes can be read even after the connection is done.
size_t Connection::streamRead(int64_t id, uint8_t* buf, size_t len) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return 0;
  size_t n = it->second.in.take(buf, len);
  // Taking bytes is what reopens the windows for the server.
  if (n && !impl_->done) {
    ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
    ngtcp2_conn_extend_max_offset(impl_->conn, n);
  }
  return n;
}

size_t Connection::streamReadable(int64_t id) const {
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : it->second.in.size();
}

bool Connection::streamReadDone(int64_t id) const {
  auto it = impl_->streams.find(id);
  // The FIN may arrive while bytes are still queued, so the end is reported after the last of them
  // is read.
  return it != impl_->streams.end() && it->second.finReceived && it->second.in.size() == 0;
}

bool Connection::streamBroken(int64_t id) const {
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() || it->second.broken || impl_->done;
}

void Connection::streamAbort(int64_t id, uint64_t code) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  // Marked at once so that flush() skips the stream. The entry itself stays until streamRelease()
  // and the close from ngtcp2.
  it->second.broken = true;
  if (!impl_->done && !it->second.closed) ngtcp2_conn_shutdown_stream(impl_->conn, id, code);
}

// Gives up the caller's interest but neither finishes nor resets the stream, and buffered output
// is still sent. Call streamFinish() or streamAbort() first, or the stream stays open and keeps
// using up the server's stream limit.
void Connection::streamRelease(int64_t id) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  it->second.released = true;
  // Unread bytes will never be read: their credit goes back now.
  size_t unread = it->second.in.size();
  if (unread && !impl_->done) {
    std::vector<uint8_t> sink(unread);
    it->second.in.take(sink.data(), unread);
    ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, unread);
    ngtcp2_conn_extend_max_offset(impl_->conn, unread);
  }
  // If ngtcp2 has yet to close the stream, streamClose erases the entry later.
  if (it->second.closed || impl_->done) impl_->streams.erase(it);
}

size_t Connection::maxDatagram() const { return impl_->maxDatagramPayload(); }

// True means queued, not delivered. The size is not checked here, and flush() silently drops one
// that is too large, so compare it with maxDatagram() beforehand.
bool Connection::sendDatagram(std::vector<uint8_t> payload) {
  Impl& c = *impl_;
  if (c.done || c.outDatagrams.size() >= c.cfg.datagramQueue) return false;
  c.outDatagrams.push_back(std::move(payload));
  return true;
}

bool Connection::receiveDatagram(std::vector<uint8_t>* out) {
  Impl& c = *impl_;
  if (c.inDatagrams.empty()) return false;
  *out = std::move(c.inDatagrams.front());
  c.inDatagrams.pop_front();
  return true;
}

}  // namespace qx::engine::quic
