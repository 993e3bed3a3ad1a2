// One QUIC client connection, without I/O: packets from the server go in
// through receive(), packets for the server come out of flush(), and the
// caller runs the timers by calling onTimeout() at deadline(). Time is
// always passed in. Underneath are ngtcp2 (transport), its GnuTLS crypto
// helper (TLS 1.3) and nghttp3 (HTTP/3); their pre-1.0 interfaces stay
// behind this one.
//
// Besides HTTP/3 requests it offers raw bidirectional streams that bypass
// HTTP/3 framing, with buffers of its own on both sides: written bytes are
// kept until the server acknowledges them, and flow-control credit goes back
// to the server as the caller reads. And unreliable datagrams.
//
// Not thread-safe: one thread drives a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "platform/net.h"

namespace qx::engine::quic {

struct Config {
  std::string serverName;  // TLS: SNI and the name the certificate must carry
  bool insecure = false;   // TLS: accept any certificate
  std::string caFile;      // TLS: extra trusted roots (PEM), may be empty
  std::string alpn = "h3";
  net::Addr local, remote;  // the UDP path
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds handshakeTimeout{10000};
  // Receive windows: the initial per-stream and connection credit, and how
  // far auto-tuning may grow them.
  uint64_t streamWindow = 1 << 20, maxStreamWindow = 8 << 20;
  uint64_t connWindow = 4 << 20, maxConnWindow = 24 << 20;
  // Bytes a raw stream buffers for sending (not yet acknowledged).
  size_t streamSendBuffer = 1 << 20;
  // Datagrams queued for sending, and received but not yet taken.
  size_t datagramQueue = 1024;
  // The largest DATAGRAM frame this side accepts. Servers check what they
  // send against it rather than against the path, so it stays near what one
  // packet carries (the size quic-go uses).
  uint64_t maxDatagramFrame = 1220;
};

struct Header {
  std::string name, value;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  // The value of a header (names compared without case), or "".
  std::string header(const std::string& name) const;
};

class Connection {
 public:
  // Starts the handshake: the first flush() sends the Initial packet.
  static Result<std::unique_ptr<Connection>> connect(const Config& cfg, MonoTime now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One UDP payload from the server. Errors close the connection; they are
  // also kept in error().
  Error receive(const uint8_t* data, size_t len, MonoTime now);
  // Runs the timers due at now.
  Error onTimeout(MonoTime now);
  // Writes the packets due now, one UDP payload per call of send, as far as
  // congestion control and pacing allow. A failing send ends the flush.
  using Sender = std::function<Error(const uint8_t*, size_t)>;
  Error flush(MonoTime now, const Sender& send);
  // When onTimeout is due next (also when pacing lets flush send again).
  MonoTime deadline() const;

  bool established() const;  // handshake complete
  bool closed() const;       // nothing more will be sent or accepted
  // Why the connection closed; empty while it is open or after close().
  const Error& error() const;
  // True when the close came from TLS refusing the server (its certificate,
  // or no common protocol): trying again will not help.
  bool tlsRefused() const;
  // Closes: the next flush sends CONNECTION_CLOSE (no error), then closed().
  void close();
  // PINGs after this much silence, to keep the path and the server's state
  // alive; zero turns them off.
  void setKeepAlive(std::chrono::milliseconds every);
  // When the last packet from the server arrived (the start time before any).
  MonoTime lastReceived() const;
  // Bytes sent and not yet acknowledged or declared lost.
  uint64_t bytesInFlight() const;

  // HTTP/3 request without a body; the stream id identifies its response.
  Result<int64_t> request(const std::string& method, const std::string& authority, const std::string& path,
                          const std::vector<Header>& headers);
  // The response once its headers have all arrived.
  std::optional<Response> response(int64_t id) const;
  // The request stream ended without a response.
  bool requestFailed(int64_t id) const;
  // The caller is done with the request's response.
  void releaseRequest(int64_t id);

  // Raw bidirectional streams. openStream fails while the server allows no
  // more streams; streamsLeft says how many it allows now.
  Result<int64_t> openStream();
  uint64_t streamsLeft() const;
  // Bytes streamWrite accepts now.
  size_t streamRoom(int64_t id) const;
  // Copies up to streamRoom bytes; returns how many.
  size_t streamWrite(int64_t id, const uint8_t* data, size_t len);
  // Ends the sending side once the buffered bytes are out.
  void streamFinish(int64_t id);
  // Takes received bytes (returning their credit to the server).
  size_t streamRead(int64_t id, uint8_t* buf, size_t len);
  size_t streamReadable(int64_t id) const;
  // The server ended its side and every byte has been read.
  bool streamReadDone(int64_t id) const;
  // The server reset the stream or asked it to stop: it is broken.
  bool streamBroken(int64_t id) const;
  // Resets both directions of a stream the caller gives up.
  void streamAbort(int64_t id, uint64_t code);
  // The caller is done with a stream; its buffers go once the transport is done too.
  void streamRelease(int64_t id);

  // Unreliable datagrams. maxDatagram is the largest payload that fits one
  // packet on this path and the server's limit (0: the server takes none).
  size_t maxDatagram() const;
  // Queues one datagram; false when the queue is full (it is dropped, as UDP would).
  bool sendDatagram(std::vector<uint8_t> payload);
  // The next received datagram, if any.
  bool receiveDatagram(std::vector<uint8_t>* out);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::engine::quic
