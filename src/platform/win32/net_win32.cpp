// Winsock side of the socket wrapper.
#include "platform/sockaddr.h"

#include <algorithm>
#include <climits>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#ifndef SIO_UDP_CONNRESET
// The fallback applies only when the headers above do not define the code; udpBind needs it for
// its WSAIoctl call.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#include "common/format.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace qx::net {
namespace {

// Winsock must be started before the first socket or name lookup.
struct WinsockStartup {
  // Runs as a static initialiser, so sockets work from main on. Static objects in other source
  // files have no guaranteed order against it and must not open sockets in their constructors.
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
  // Overlapped mode is what lets SO_RCVTIMEO and SO_SNDTIMEO work on the socket. The no-inherit
  // flag keeps it out of child processes, which spawn in platform_win32.cpp creates with handle
  // inheritance on.
  SOCKET s = ::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return sysError("socket", WSAGetLastError());
  return Socket(static_cast<Socket::Handle>(s));
}

int familyOf(const Addr& a) { return a.isV6() ? AF_INET6 : AF_INET; }

}  // namespace

int lastError() { return WSAGetLastError(); }

// The number travels with the text, so a caller can still test the error with isTimeoutCode,
// isRefusedCode or isUnreachableCode.
Error sysError(const std::string& op, int code) { return Error::withCode(op + ": " + platform::errnoText(code), code); }

// Two codes count as a timeout: WSAETIMEDOUT from a blocking call whose limit passed, and
// WSAEWOULDBLOCK from a non-blocking call that would have had to wait.
bool isTimeoutCode(int code) { return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK; }
int timeoutCode() { return WSAETIMEDOUT; }
bool isRefusedCode(int code) { return code == WSAECONNREFUSED; }
bool isUnreachableCode(int code) { return code == WSAENETUNREACH || code == WSAEHOSTUNREACH; }

void Socket::close() {
  if (h_ != kInvalid) {
    ::closesocket(static_cast<SOCKET>(h_));
    // Makes a second close do nothing. Closing the old number again could hit an unrelated socket
    // that has since been given the same handle.
    h_ = kInvalid;
  }
}

// The handle stays open, so close must still follow. After abortConnection only the receive side
// is shut: shutting the send side would send a FIN and end the connection in order instead of by
// reset.
void Socket::shutdownBoth() {
  if (h_ == kInvalid) return;
  ::shutdown(static_cast<SOCKET>(h_), aborted_ ? SD_RECEIVE : SD_BOTH);
  // A shutdown alone does not end a receive that another thread is blocked
  // in (under Wine it never does); cancelling the socket's pending
  // operations does, and the call returns an error.
  ::CancelIoEx(reinterpret_cast<HANDLE>(h_), nullptr);
}

// Does not reset the connection at once. Linger on with zero seconds makes the later closesocket
// drop unsent data and send a reset instead of a FIN; until then aborted_ stops the shutdown
// methods from sending a FIN first.
void Socket::abortConnection() {
  if (h_ == kInvalid) return;
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(static_cast<SOCKET>(h_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  aborted_ = true;
  ::shutdown(static_cast<SOCKET>(h_), SD_RECEIVE);
}

// Tells the peer that no more data comes, while this side can go on reading.
void Socket::shutdownWrite() {
  if (h_ != kInvalid && !aborted_) ::shutdown(static_cast<SOCKET>(h_), SD_SEND);
}

// Winsock takes this limit as an integer of milliseconds, not as a timeval: 1500 ms is passed as
// 1500. Zero means waiting without limit.
Error Socket::setRecvTimeout(Millis t) { return setInt(*this, SOL_SOCKET, SO_RCVTIMEO, static_cast<int>(t.count())); }
Error Socket::setSendTimeout(Millis t) { return setInt(*this, SOL_SOCKET, SO_SNDTIMEO, static_cast<int>(t.count())); }
Error Socket::setNoDelay(bool on) { return setInt(*this, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
Error Socket::setRecvBuffer(int bytes) { return setInt(*this, SOL_SOCKET, SO_RCVBUF, bytes); }
Error Socket::setSendBuffer(int bytes) { return setInt(*this, SOL_SOCKET, SO_SNDBUF, bytes); }

Result<Addr> Socket::localAddr() const {
  Addr a;
  // Goes in as the capacity of the address storage and comes back as the size used, 16 for an IPv4
  // address and 28 for IPv6. setRawLen then records that size in the address.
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

// Loops because one send may take only part of the data. After an error some bytes may already be
// on their way, and their number is not reported, so the stream cannot be resumed from here.
Error Socket::sendAll(const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    // send takes an int length, so larger buffers go out in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    int n = ::send(sockOf(*this), p, chunk, 0);
    if (n == SOCKET_ERROR) return sysError("write", WSAGetLastError());
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Returns what one receive delivers, which may be less than len. On a stream, zero bytes mean that
// the peer closed its side; recvExact turns that into an error.
Result<size_t> Socket::recvSome(void* buf, size_t len) {
  int n = ::recv(sockOf(*this), static_cast<char*>(buf), static_cast<int>(len > (1u << 30) ? (1u << 30) : len), 0);
  if (n == SOCKET_ERROR) return sysError("read", WSAGetLastError());
  return static_cast<size_t>(n);
}

// Succeeds only with the whole buffer filled. If the stream ends early, the bytes already read
// stay in buf, but the caller gets just the error. A len of 0 succeeds without reading.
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

// One call is one datagram, so there is no loop as in sendAll: splitting the data would change the
// message.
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
      // Winsock reports a datagram longer than the buffer as an error although it has filled the
      // buffer. It is passed on cut short: 2000 bytes arriving for a 1500-byte buffer return 1500,
      // and the rest is lost.
      if (e == WSAEMSGSIZE) n = static_cast<int>(len);
      else return sysError("read", e);
    }
    a.setRawLen(static_cast<unsigned>(alen));
    if (from) *from = a;
    return static_cast<size_t>(n);
  }
}

// A single send to the peer fixed by connect, which suits datagrams. Stream data belongs in
// sendAll, which handles partial sends.
Error Socket::send(const void* data, size_t len) {
  if (::send(sockOf(*this), static_cast<const char*>(data), static_cast<int>(len), 0) == SOCKET_ERROR)
    return sysError("write", WSAGetLastError());
  return {};
}

Result<size_t> Socket::recv(void* buf, size_t len) { return recvSome(buf, len); }

// Must run before bind, as in tcpListen, because the option governs how the port is claimed.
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
  if (::listen(sockOf(s.value), backlog) != 0)
    return sysError(fmt("listen tcp %s", addr.toString()), WSAGetLastError());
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
Result<Socket> connectWithin(const Addr& addr, Millis timeout, const std::atomic<bool>* abort,
                             const std::string& interfaceName = "") {
  auto s = newSocket(familyOf(addr), SOCK_STREAM, IPPROTO_TCP);
  if (!s.ok()) return s.err;
  // Comes before connect, which chooses the route and source address. A loopback target is left
  // unbound, since it is not reached through a named network adapter.
  if (auto err = bindToInterface(s.value, isLoopback(addr) ? "" : interfaceName, addr.isV6())) return err;
  SOCKET sock = sockOf(s.value);
  const std::string op = fmt("dial tcp %s: connectex", addr.toString());
  const bool limited = timeout.count() > 0;
  // Without a limit or a flag the socket stays blocking, and connect itself waits and returns the
  // final result. Otherwise connect returns WSAEWOULDBLOCK and the loop below does the waiting.
  u_long nonBlocking = limited || abort ? 1 : 0;
  ioctlsocket(sock, FIONBIO, &nonBlocking);
  if (::connect(sock, static_cast<const sockaddr*>(addr.raw()), static_cast<int>(addr.rawLen())) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return sysError(op, e);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool failed = false;
    for (;;) {
      // With a flag but no limit, the wait goes on in 20 ms slices until the connect ends or the
      // flag is set.
      long long slice = 20;
      if (limited) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Error::withCode(fmt("dial tcp %s: i/o timeout", addr.toString()), WSAETIMEDOUT);
        // With a flag, a set one is noticed within about 20 ms: 300 ms left gives a slice of 20, 7
        // ms left gives 7. Without a flag one select can cover all the time left.
        slice = abort ? std::min<long long>(left, 20) : left;
      }
      // select changes the sets and may return on a timeout, so they are filled again on each
      // pass.
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(sock, &wr);
      FD_SET(sock, &ex);
      // Splits milliseconds into seconds and microseconds: 5000 becomes {5, 0} and 20 becomes {0,
      // 20000}.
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
    // The socket keeps the real cause of a failed connect. If it reports none although the
    // exception set was hit, the failure is given as a refused connection.
    int err = 0;
    int elen = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen);
    if (err != 0 || failed) return sysError(op, err ? err : WSAECONNREFUSED);
  }
  // Back to blocking mode, because sendAll and recvSome treat WSAEWOULDBLOCK as an error instead
  // of waiting. A caller that wants the other mode uses setNonBlocking.
  nonBlocking = 0;
  ioctlsocket(sock, FIONBIO, &nonBlocking);
  return std::move(s.value);
}
}  // namespace

// A timeout of zero or less sets no limit of its own; the system's connect timeout then decides.
Result<Socket> tcpConnect(const Addr& addr, Millis timeout) { return connectWithin(addr, timeout, nullptr); }

Result<Socket> tcpConnectAbortable(const Addr& addr, Millis timeout, const std::atomic<bool>& abort) {
  return connectWithin(addr, timeout, &abort);
}

Result<Socket> tcpConnectBound(const Addr& addr, Millis timeout, const std::atomic<bool>& abort,
                               const std::string& interfaceName) {
  return connectWithin(addr, timeout, &abort, interfaceName);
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

// Sends nothing. It fixes the peer, so that send and recv need no address and datagrams from other
// senders are not delivered.
Result<Socket> udpConnect(const Addr& peer) {
  auto s = newSocket(familyOf(peer), SOCK_DGRAM, IPPROTO_UDP);
  if (!s.ok()) return s.err;
  if (::connect(sockOf(s.value), static_cast<const sockaddr*>(peer.raw()), static_cast<int>(peer.rawLen())) != 0)
    return sysError(fmt("dial udp %s: connect", peer.toString()), WSAGetLastError());
  return std::move(s.value);
}

namespace {
std::string narrow(const wchar_t* w) {
  if (!w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // The length counts the terminator, so 1 is an empty string and 0 a failure. "Wi-Fi" gives 6,
  // and the result holds 5 characters.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The interface index of an adapter, found by its friendly name or its
// adapter name; 0 when there is none.
unsigned long interfaceIndex(const std::string& name, bool v6) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // A call with too small a buffer writes the needed size into size, and the next pass uses it.
  // The list can grow in between, hence several tries, but not endless ones.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    // IPv4 and IPv6 have separate indexes. An adapter without the wanted family has index 0 there,
    // which bindToInterface reports as no such interface.
    if (narrow(a->FriendlyName) == name || (a->AdapterName && name == a->AdapterName))
      return v6 ? a->Ipv6IfIndex : a->IfIndex;
  }
  return 0;
}
}  // namespace

Result<std::pair<Socket, Socket>> socketPair(bool datagram) {
  // No socketpair here: two loopback sockets connected to each other.
  const Addr loop = Addr::fromIP("127.0.0.1", 0).value;
  if (datagram) {
    auto a = udpBind(loop);
    if (!a.ok()) return a.err;
    auto b = udpBind(loop);
    if (!b.ok()) return b.err;
    auto aAddr = a.value.localAddr(), bAddr = b.value.localAddr();
    if (!aAddr.ok() || !bAddr.ok()) return Error::make("socket pair: no local address");
    if (::connect(sockOf(a.value), static_cast<const sockaddr*>(bAddr.value.raw()),
                  static_cast<int>(bAddr.value.rawLen())) != 0 ||
        ::connect(sockOf(b.value), static_cast<const sockaddr*>(aAddr.value.raw()),
                  static_cast<int>(aAddr.value.rawLen())) != 0)
      return sysError("socket pair: connect", WSAGetLastError());
    return std::pair<Socket, Socket>(std::move(a.value), std::move(b.value));
  }
  auto l = tcpListen(loop, 1);
  if (!l.ok()) return l.err;
  auto at = l.value.localAddr();
  if (!at.ok()) return at.err;
  auto a = tcpConnect(at.value, Millis(5000));
  if (!a.ok()) return a.err;
  auto b = tcpAccept(l.value);
  if (!b.ok()) return b.err;
  return std::pair<Socket, Socket>(std::move(a.value), std::move(b.value));
}

Error setNonBlocking(Socket& s, bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(sockOf(s), FIONBIO, &mode) != 0) return sysError("ioctlsocket FIONBIO", WSAGetLastError());
  return {};
}

Error setListenBacklog(Socket::Handle h, int backlog) {
  // A socket that already listens keeps its queue length here; the HTTP
  // servers get theirs from the library's build setting instead.
  if (::listen(static_cast<SOCKET>(h), backlog) != 0) return sysError("listen", WSAGetLastError());
  return {};
}

Error pollSockets(std::vector<PollItem>& items, Millis limit) {
  std::vector<WSAPOLLFD> p(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    p[i].fd = static_cast<SOCKET>(items[i].handle);
    p[i].events = static_cast<SHORT>((items[i].wantRead ? POLLRDNORM : 0) | (items[i].wantWrite ? POLLWRNORM : 0));
    p[i].revents = 0;
  }
  // A negative limit waits without end, zero only looks, and 250 waits up to 250 ms.
  int rc = WSAPoll(p.data(), static_cast<ULONG>(p.size()), limit.count() < 0 ? -1 : static_cast<INT>(limit.count()));
  if (rc == SOCKET_ERROR) return sysError("WSAPoll", WSAGetLastError());
  for (size_t i = 0; i < items.size(); ++i) {
    // A hangup or an error also counts as readable, so that a caller waiting to read makes the
    // call and meets the end of the stream or the error there.
    items[i].readable = p[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL);
    items[i].writable = p[i].revents & (POLLWRNORM | POLLERR | POLLHUP);
    items[i].hangup = p[i].revents & (POLLHUP | POLLERR | POLLNVAL);
  }
  return {};
}

// For sockets in non-blocking mode. A zero result has two meanings: with *eof set the peer has
// closed, with it clear nothing has arrived yet.
Result<size_t> recvNow(Socket& s, void* buf, size_t len, bool* eof) {
  *eof = false;
  int n = ::recv(sockOf(s), static_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) {
    *eof = true;
    return size_t{0};
  }
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return size_t{0};
  return sysError("recv", e);
}

// *got tells a datagram that was read from no datagram at all, since both can come with a zero
// size.
Result<size_t> recvFromNow(Socket& s, void* buf, size_t len, Addr* from, bool* got) {
  *got = false;
  // No per-call "don't wait" flag here: read only when a datagram is queued
  // (an empty one is left for the next blocking read).
  u_long waiting = 0;
  if (ioctlsocket(sockOf(s), FIONREAD, &waiting) != 0) return sysError("ioctlsocket FIONREAD", WSAGetLastError());
  if (waiting == 0) return size_t{0};
  auto n = s.recvFrom(buf, len, from);
  if (!n.ok()) return n.err;
  *got = true;
  return n.value;
}

// For non-blocking sockets. The result may be less than len, and 0 when the send buffer is full;
// the caller keeps the rest and tries again once the socket is writable.
Result<size_t> sendNow(Socket& s, const void* data, size_t len) {
  int n = ::send(sockOf(s), static_cast<const char*>(data), static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  if (n >= 0) return static_cast<size_t>(n);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return size_t{0};
  return sysError("send", e);
}

// An empty name leaves the choice of interface to the routing table and counts as success.
Error bindToInterface(Socket& s, const std::string& interfaceName, bool v6) {
  if (interfaceName.empty()) return {};
  unsigned long index = interfaceIndex(interfaceName, v6);
  if (index == 0) return Error::make(fmt("bind to interface %q: no such interface", interfaceName));
  int rc;
  if (v6) {
    DWORD idx = index;
    rc = ::setsockopt(sockOf(s), IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&idx), sizeof idx);
  } else {
    // Index 5 must lie in memory as the bytes 0, 0, 0, 5. The IPv6 option above takes the same
    // index in host order.
    DWORD idx = htonl(index);  // IPv4 wants it in network order
    rc = ::setsockopt(sockOf(s), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&idx), sizeof idx);
  }
  if (rc != 0) return sysError(fmt("bind to interface %q", interfaceName), WSAGetLastError());
  return {};
}

// Works as udpConnect does, but picks the interface first, because connect already settles the
// source address.
Result<Socket> udpConnectBound(const Addr& peer, const std::string& interfaceName) {
  auto s = newSocket(familyOf(peer), SOCK_DGRAM, IPPROTO_UDP);
  if (!s.ok()) return s.err;
  if (auto err = bindToInterface(s.value, isLoopback(peer) ? "" : interfaceName, peer.isV6())) return err;
  if (::connect(sockOf(s.value), static_cast<const sockaddr*>(peer.raw()), static_cast<int>(peer.rawLen())) != 0)
    return sysError(fmt("dial udp %s: connect", peer.toString()), WSAGetLastError());
  return std::move(s.value);
}

}  // namespace qx::net
