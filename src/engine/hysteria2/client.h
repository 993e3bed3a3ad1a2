// The client side of a hysteria2 server: one QUIC connection shared by every
// flow of the exit, opened on first use and reopened after an idle close or
// a failure. One event thread per connection owns the UDP socket, the
// timers and pacing, and pumps every flow:
//
//   - TCP: a QUIC stream per connection, opened with a TCPRequest; once the
//     server's TCPResponse says yes, the dialer gets one end of a socket
//     pair and the thread moves bytes between the other end and the stream
//     (half-closes pass through both ways).
//   - UDP: a session per flow whose messages travel in QUIC datagrams,
//     fragmented to fit the path and put back together on the way in.
//
// Authentication is an HTTP/3 POST to "https://hysteria/auth" with
// "Hysteria-Auth" (the password), "Hysteria-CC-RX" (what this side receives,
// in bytes per second) and "Hysteria-Padding"; status 233 is success.
//
// Congestion control is ngtcp2's BBR: the library offers no hook for a
// fixed-rate sender, so "up_mbps" does not pace the uploads; the server is
// told the receive rate from "down_mbps".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/outbound/outbound.h"

namespace qx::engine::hysteria2 {

struct ClientOptions {
  std::string server;
  uint16_t serverPort = 0;
  std::string password;
  std::string serverName;  // TLS name; the server address when empty
  bool insecure = false;
  std::string caFile;     // extra trusted roots (QX_CA_FILE), may be empty
  uint64_t downMbps = 0;  // announced to the server as what this side receives
  std::string bindInterface;
  // The connection's idle timeout, and how long it may go without a packet
  // from the server while it waits for one before it counts as dead.
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds silenceLimit{10000};
};

// A snapshot for tests and logs: what the server said at authentication and
// how many connections were made.
struct ClientStats {
  uint64_t connections = 0;    // QUIC connections attempted
  uint64_t authenticated = 0;  // of which authenticated
  bool serverUdp = false;
  std::string serverRx;  // the server's "Hysteria-CC-RX"
};

class Client {
 public:
  explicit Client(ClientOptions o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // address is "host:port" as the server should dial it.
  Result<net::Socket> dialTcp(const std::string& address, const DialControl& ctl);
  Result<std::unique_ptr<PacketConn>> dialUdp(const std::string& address, const net::Addr& remote,
                                              const DialControl& ctl);
  ClientStats stats() const;

  struct Device;

 private:
  std::shared_ptr<Device> dev_;
};

}  // namespace qx::engine::hysteria2
