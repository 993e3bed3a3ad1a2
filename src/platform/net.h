// Sockets behind one small RAII wrapper: Winsock and BSD sockets differ in
// start-up, close and error codes; callers see one shape and errors as values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qx::net {

using Millis = std::chrono::milliseconds;

// "host:port" or "[v6]:port" taken apart; the host may be a name or empty.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> splitHostPort(const std::string& hostPort);

// An IPv4 or IPv6 address with a port.
class Addr {
 public:
  Addr();
  // "1.2.3.4:80" or "[::1]:80"; no name resolution.
  static Result<Addr> parse(const std::string& hostPort);
  static Result<Addr> fromIP(const std::string& ip, uint16_t port);
  // Resolves a host name (or literal) to its addresses.
  static Result<std::vector<Addr>> resolve(const std::string& host, uint16_t port);

  bool valid() const { return len_ != 0; }
  bool isV6() const;
  uint16_t port() const;
  void setPort(uint16_t p);
  std::string ip() const;        // "1.2.3.4" or "::1"
  std::string toString() const;  // "1.2.3.4:80" or "[::1]:80"
  // Raw address bytes: 4 or 16.
  std::vector<uint8_t> ipBytes() const;
  static Addr fromBytes(const uint8_t* ip, size_t ipLen, uint16_t port);
  bool operator==(const Addr& o) const;

  const void* raw() const { return storage_; }
  void* rawMut() { return storage_; }
  unsigned rawLen() const { return len_; }
  void setRawLen(unsigned l) { len_ = l; }
  static constexpr unsigned kStorage = 128;

 private:
  alignas(8) unsigned char storage_[kStorage];
  unsigned len_ = 0;
};

// A TCP port from its number or its service name ("http"); an error when neither.
Result<uint16_t> lookupTCPPort(const std::string& service);

// True when a socket error code means the peer refused, a time-out, etc.
bool isTimeoutCode(int code);
// The code a time-out error carries here, for errors made outside a socket call.
int timeoutCode();
bool isRefusedCode(int code);
bool isUnreachableCode(int code);

class Socket {
 public:
  using Handle = intptr_t;
  static constexpr Handle kInvalid = -1;

  Socket() = default;
  explicit Socket(Handle h) : h_(h) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : h_(o.h_), aborted_(o.aborted_.load()) { o.h_ = kInvalid; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      aborted_ = o.aborted_.load();
      o.h_ = kInvalid;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return h_ != kInvalid; }
  Handle handle() const { return h_; }
  void close();
  // Wakes a thread blocked in accept/recv on this socket (shutdown both ways).
  void shutdownBoth();
  // Breaks the connection: wakes a thread blocked in recv and makes the
  // close send a reset instead of an orderly end, so the peer sees the
  // stream as cut short rather than complete. Later shutdowns only wake
  // readers; they send no end of stream.
  void abortConnection();
  void shutdownWrite();

  // Limits for blocking calls; zero means none.
  Error setRecvTimeout(Millis t);
  Error setSendTimeout(Millis t);
  Error setNoDelay(bool on);
  Error setRecvBuffer(int bytes);
  Error setSendBuffer(int bytes);

  Result<Addr> localAddr() const;
  Result<Addr> peerAddr() const;

  // TCP: writes everything or fails.
  Error sendAll(const void* data, size_t len);
  // TCP: some bytes; 0 at end of stream.
  Result<size_t> recvSome(void* buf, size_t len);
  // TCP: exactly len bytes, or an error (end of stream is an error).
  Error recvExact(void* buf, size_t len);

  // UDP.
  Error sendTo(const void* data, size_t len, const Addr& to);
  Result<size_t> recvFrom(void* buf, size_t len, Addr* from);
  // Connected UDP.
  Error send(const void* data, size_t len);
  Result<size_t> recv(void* buf, size_t len);

 private:
  Handle h_ = kInvalid;
  std::atomic<bool> aborted_{false};
};

// Options every listening socket gets before bind: the address may be reused
// after a restart, but never shared with a second listener.
void applyListenerOptions(Socket::Handle h);
// Small writes go out at once (accepted sockets inherit it from their listener).
void setNoDelay(Socket::Handle h);

Result<Socket> tcpListen(const Addr& addr, int backlog = 128);
Result<Socket> tcpAccept(Socket& listener, Addr* peer = nullptr);
// Connects within timeout (zero: the system's own limit).
Result<Socket> tcpConnect(const Addr& addr, Millis timeout);
// The same, but a pending connect also ends (with an error) soon after
// another thread sets `abort`, so a closing server never waits out a dial.
Result<Socket> tcpConnectAbortable(const Addr& addr, Millis timeout, const std::atomic<bool>& abort);
// Makes a socket leave by the named network interface, whatever the routing
// table says (call before connect). An empty name changes nothing.
Error bindToInterface(Socket& s, const std::string& interfaceName, bool v6);
// 127.0.0.0/8 or ::1.
bool isLoopback(const Addr& a);
// tcpConnectAbortable and udpConnect leaving by a named interface (empty:
// any). A loopback peer is reached by loopback whatever the name: the named
// interface is the way out of the machine, not to itself.
Result<Socket> tcpConnectBound(const Addr& addr, Millis timeout, const std::atomic<bool>& abort,
                               const std::string& interfaceName);
Result<Socket> udpConnectBound(const Addr& peer, const std::string& interfaceName);

// Two connected sockets within this process, for handing a stream (datagram:
// each send arrives as one message) that is produced in-process to code that
// wants a socket.
Result<std::pair<Socket, Socket>> socketPair(bool datagram);
// Switches a socket between blocking and non-blocking calls.
Error setNonBlocking(Socket& s, bool on);
// How many connections a listening socket queues before they are accepted.
// On Windows a socket that already listens keeps its first value.
Error setListenBacklog(Socket::Handle h, int backlog);
// Waits until one of the sockets is ready (or the limit passes; negative: no
// limit). Fills readable/writable; a socket in error or closed counts as readable.
struct PollItem {
  Socket::Handle handle = Socket::kInvalid;
  bool wantRead = false, wantWrite = false;
  bool readable = false, writable = false;
  bool hangup = false;  // both directions are shut (the peer is gone)
};
Error pollSockets(std::vector<PollItem>& items, Millis limit);
// Non-blocking calls: bytes moved, 0 when the call would block; an end of
// stream on recv is reported in *eof.
Result<size_t> recvNow(Socket& s, void* buf, size_t len, bool* eof);
Result<size_t> sendNow(Socket& s, const void* data, size_t len);

// UDP, for a reader that takes what has already arrived in one go: the next
// datagram waiting on the socket, without blocking; *got is false (and the
// result 0) when none is waiting. from may be null.
Result<size_t> recvFromNow(Socket& s, void* buf, size_t len, Addr* from, bool* got);

Result<Socket> udpBind(const Addr& addr);
// A UDP socket connected to a peer (bound to an ephemeral local port).
Result<Socket> udpConnect(const Addr& peer);

// The last socket error code of this thread (errno / WSAGetLastError).
int lastError();
// An error value naming the operation, with the system code attached.
Error sysError(const std::string& op, int code);

}  // namespace qx::net
