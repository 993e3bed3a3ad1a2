// Winsock side of the socket wrapper.
#include "platform/sockaddr.h"

#include <algorithm>
#include <mstcpip.h>
#include <windows.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#include "common/format.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace qx::net {
namespace {

// Winsock must be started before the first socket or name lookup.
struct WinsockStartup {
  WinsockStartup() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
} winsockStartup;

SOCKET sockOf(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

Error setInt(const Socket& s, int level, int opt, int v) {
  if (setsockopt(sockOf(s), level, opt, reinterpret_cast<const char*>(&v), sizeof v) != 0)
    return sysError("setsockopt", WSAGetLastError());
  return {};
}

Result<Socket> newSocket(int family, int type, int proto) {
  SOCKET s = ::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return sysError("socket", WSAGetLastError());
  return Socket(static_cast<Socket::Handle>(s));
}

int familyOf(const Addr& a) { return a.isV6() ? AF_INET6 : AF_INET; }

}  // namespace

int lastError() { return WSAGetLastError(); }

Error sysError(const std::string& op, int code) { return Error::withCode(op + ": " + platform::errnoText(code), code); }

bool isTimeoutCode(int code) { return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK; }
bool isRefusedCode(int code) { return code == WSAECONNREFUSED; }
bool isUnreachableCode(int code) { return code == WSAENETUNREACH || code == WSAEHOSTUNREACH; }

void Socket::close() {
  if (h_ != kInvalid) {
    ::closesocket(static_cast<SOCKET>(h_));
    h_ = kInvalid;
  }
}

void Socket::shutdownBoth() {
  if (h_ != kInvalid) ::shutdown(static_cast<SOCKET>(h_), SD_BOTH);
}

void Socket::shutdownWrite() {
  if (h_ != kInvalid) ::shutdown(static_cast<SOCKET>(h_), SD_SEND);
}

Error Socket::setRecvTimeout(Millis t) { return setInt(*this, SOL_SOCKET, SO_RCVTIMEO, static_cast<int>(t.count())); }
Error Socket::setSendTimeout(Millis t) { return setInt(*this, SOL_SOCKET, SO_SNDTIMEO, static_cast<int>(t.count())); }
Error Socket::setNoDelay(bool on) { return setInt(*this, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
Error Socket::setRecvBuffer(int bytes) { return setInt(*this, SOL_SOCKET, SO_RCVBUF, bytes); }
Error Socket::setSendBuffer(int bytes) { return setInt(*this, SOL_SOCKET, SO_SNDBUF, bytes); }

Result<Addr> Socket::localAddr() const {
  Addr a;
  int len = Addr::kStorage;
  if (getsockname(sockOf(*this), static_cast<sockaddr*>(a.rawMut()), &len) != 0)
    return sysError("getsockname", WSAGetLastError());
  a.setRawLen(static_cast<unsigned>(len));
  return a;
}

Result<Addr> Socket::peerAddr() const {
  Addr a;
  int len = Addr::kStorage;
  if (getpeername(sockOf(*this), static_cast<sockaddr*>(a.rawMut()), &len) != 0)
    return sysError("getpeername", WSAGetLastError());
  a.setRawLen(static_cast<unsigned>(len));
  return a;
}

Error Socket::sendAll(const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    int n = ::send(sockOf(*this), p, chunk, 0);
    if (n == SOCKET_ERROR) return sysError("write", WSAGetLastError());
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> Socket::recvSome(void* buf, size_t len) {
  int n = ::recv(sockOf(*this), static_cast<char*>(buf), static_cast<int>(len > (1u << 30) ? (1u << 30) : len), 0);
  if (n == SOCKET_ERROR) return sysError("read", WSAGetLastError());
  return static_cast<size_t>(n);
}

Error Socket::recvExact(void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    auto r = recvSome(p, len);
    if (!r.ok()) return r.err;
    if (r.value == 0) return Error::make("EOF");
    p += r.value;
    len -= r.value;
  }
  return {};
}

Error Socket::sendTo(const void* data, size_t len, const Addr& to) {
  if (::sendto(sockOf(*this), static_cast<const char*>(data), static_cast<int>(len), 0,
               static_cast<const sockaddr*>(to.raw()), static_cast<int>(to.rawLen())) == SOCKET_ERROR)
    return sysError("write", WSAGetLastError());
  return {};
}

Result<size_t> Socket::recvFrom(void* buf, size_t len, Addr* from) {
  for (;;) {
    Addr a;
    int alen = Addr::kStorage;
    int n = ::recvfrom(sockOf(*this), static_cast<char*>(buf), static_cast<int>(len), 0,
                       static_cast<sockaddr*>(a.rawMut()), &alen);
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAECONNRESET) continue;  // an ICMP port-unreachable from an earlier send, not this read
      if (e == WSAEMSGSIZE) n = static_cast<int>(len);
      else return sysError("read", e);
    }
    a.setRawLen(static_cast<unsigned>(alen));
    if (from) *from = a;
    return static_cast<size_t>(n);
  }
}

Error Socket::send(const void* data, size_t len) {
  if (::send(sockOf(*this), static_cast<const char*>(data), static_cast<int>(len), 0) == SOCKET_ERROR)
    return sysError("write", WSAGetLastError());
  return {};
}

Result<size_t> Socket::recv(void* buf, size_t len) { return recvSome(buf, len); }

void applyListenerOptions(Socket::Handle h) {
  // Windows lets SO_REUSEADDR steal a bound port; exclusive use refuses a second listener.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void setNoDelay(Socket::Handle h) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

Result<Socket> tcpListen(const Addr& addr, int backlog) {
  auto s = newSocket(familyOf(addr), SOCK_STREAM, IPPROTO_TCP);
  if (!s.ok()) return s.err;
  applyListenerOptions(s.value.handle());
  if (::bind(sockOf(s.value), static_cast<const sockaddr*>(addr.raw()), static_cast<int>(addr.rawLen())) != 0)
    return sysError(fmt("listen tcp %s: bind", addr.toString()), WSAGetLastError());
  if (::listen(sockOf(s.value), backlog) != 0) return sysError(fmt("listen tcp %s", addr.toString()), WSAGetLastError());
  return std::move(s.value);
}

Result<Socket> tcpAccept(Socket& listener, Addr* peer) {
  Addr a;
  int len = Addr::kStorage;
  SOCKET s = ::accept(sockOf(listener), static_cast<sockaddr*>(a.rawMut()), &len);
  if (s == INVALID_SOCKET) return sysError("accept", WSAGetLastError());
  a.setRawLen(static_cast<unsigned>(len));
  if (peer) *peer = a;
  return Socket(static_cast<Socket::Handle>(s));
}

namespace {
// Connects with a limit; when `abort` is given the wait is cut into short
// slices so a set flag ends it early.
Result<Socket> connectWithin(const Addr& addr, Millis timeout, const std::atomic<bool>* abort) {
  auto s = newSocket(familyOf(addr), SOCK_STREAM, IPPROTO_TCP);
  if (!s.ok()) return s.err;
  SOCKET sock = sockOf(s.value);
  const std::string op = fmt("dial tcp %s: connectex", addr.toString());
  const bool limited = timeout.count() > 0;
  u_long nonBlocking = limited || abort ? 1 : 0;
  ioctlsocket(sock, FIONBIO, &nonBlocking);
  if (::connect(sock, static_cast<const sockaddr*>(addr.raw()), static_cast<int>(addr.rawLen())) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return sysError(op, e);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool failed = false;
    for (;;) {
      long long slice = 20;
      if (limited) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Error::withCode(fmt("dial tcp %s: i/o timeout", addr.toString()), WSAETIMEDOUT);
        slice = abort ? std::min<long long>(left, 20) : left;
      }
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(sock, &wr);
      FD_SET(sock, &ex);
      timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
      int rc = ::select(0, nullptr, &wr, &ex, &tv);
      if (rc == SOCKET_ERROR) return sysError(op, WSAGetLastError());
      if (rc > 0) {
        failed = FD_ISSET(sock, &ex);  // a failed connect shows in the exception set
        break;
      }
      if (abort && abort->load(std::memory_order_relaxed))
        return Error::withCode(fmt("dial tcp %s: operation canceled", addr.toString()), WSAECANCELLED);
    }
    int err = 0;
    int elen = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen);
    if (err != 0 || failed) return sysError(op, err ? err : WSAECONNREFUSED);
  }
  nonBlocking = 0;
  ioctlsocket(sock, FIONBIO, &nonBlocking);
  return std::move(s.value);
}
}  // namespace

Result<Socket> tcpConnect(const Addr& addr, Millis timeout) { return connectWithin(addr, timeout, nullptr); }

Result<Socket> tcpConnectAbortable(const Addr& addr, Millis timeout, const std::atomic<bool>& abort) {
  return connectWithin(addr, timeout, &abort);
}

Result<Socket> udpBind(const Addr& addr) {
  auto s = newSocket(familyOf(addr), SOCK_DGRAM, IPPROTO_UDP);
  if (!s.ok()) return s.err;
  // Keep an ICMP port-unreachable from breaking the next receive.
  BOOL off = FALSE;
  DWORD ret = 0;
  WSAIoctl(sockOf(s.value), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  if (::bind(sockOf(s.value), static_cast<const sockaddr*>(addr.raw()), static_cast<int>(addr.rawLen())) != 0)
    return sysError(fmt("listen udp %s: bind", addr.toString()), WSAGetLastError());
  return std::move(s.value);
}

Result<Socket> udpConnect(const Addr& peer) {
  auto s = newSocket(familyOf(peer), SOCK_DGRAM, IPPROTO_UDP);
  if (!s.ok()) return s.err;
  if (::connect(sockOf(s.value), static_cast<const sockaddr*>(peer.raw()), static_cast<int>(peer.rawLen())) != 0)
    return sysError(fmt("dial udp %s: connect", peer.toString()), WSAGetLastError());
  return std::move(s.value);
}

}  // namespace qx::net
