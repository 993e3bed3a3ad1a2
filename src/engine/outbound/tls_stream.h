// A TLS client connection (OpenSSL) handed to the rest of the engine as an
// ordinary socket: the exit gets one end of a socket pair, and a pump thread
// moves bytes between the other end and the TLS connection. Datagram mode
// carries one framed message per datagram.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/net.h"

namespace qx::engine {

struct TlsOptions {
  std::string serverName;  // sent as SNI and checked against the certificate
  bool insecure = false;   // accept any certificate
};

class TlsConn;

// Connects TLS over an established TCP socket, within timeout.
Result<std::shared_ptr<TlsConn>> tlsHandshake(net::Socket tcp, const TlsOptions& opts, std::chrono::milliseconds timeout);
// Writes everything before the pump starts (a protocol's request head).
Error tlsWriteAll(TlsConn& c, const void* data, size_t len);

// How datagram mode frames: encode one outgoing datagram into stream bytes;
// decode takes whole frames off the front of the stream buffer, returning
// their payloads (and leaves a partial frame), or an error for a broken stream.
struct DatagramCodec {
  std::function<void(const uint8_t* data, size_t len, std::vector<uint8_t>* out)> encode;
  std::function<Error(std::vector<uint8_t>* stream, std::vector<std::vector<uint8_t>>* payloads)> decode;
};

// Returns the local end; the pump runs until either side is gone.
Result<net::Socket> startTlsPump(std::shared_ptr<TlsConn> c);
Result<net::Socket> startTlsDatagramPump(std::shared_ptr<TlsConn> c, DatagramCodec codec);

}  // namespace qx::engine
