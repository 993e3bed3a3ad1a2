/*
 * Carries out the socket work with BSD calls and turns their failures into Error values that hold
 * the errno. A new descriptor goes into a Socket at once, so an early error return closes it. The
 * TCP dials all end in connectWithin, which creates the socket, ties it to an interface if asked,
 * connects, and hands it back in blocking mode. For event loops, setNonBlocking comes first, then
 * pollSockets tells when recvNow and sendNow can move bytes; recvFromNow needs no such switch.
 * abortConnection leaves a flag that both shutdown methods read, so that they send no orderly end
 * afterwards.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace qx::net {

// Later library calls may overwrite errno, so read it straight after the call that failed.
int lastError() { return errno; }

Error sysError(const std::string& op, int code) { return Error::withCode(op + ": " + platform::errnoText(code), code); }

// A blocking call that runs into SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, not ETIMEDOUT, so
// both count as a time-out. On a non-blocking socket the same code just means "not ready".
bool isTimeoutCode(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }
int timeoutCode() { return ETIMEDOUT; }
bool isRefusedCode(int code) { return code == ECONNREFUSED; }
bool isUnreachableCode(int code) { return code == ENETUNREACH || code == EHOSTUNREACH; }

void Socket::close() {
  if (h_ != kInvalid) {
    ::close(static_cast<int>(h_));
    // Forgetting the handle makes a second close harmless: the system reuses descriptor numbers,
    // and closing an old one could hit another open file.
    h_ = kInvalid;
  }
}

void Socket::shutdownBoth() {
  // After an abort only the reading side is shut, since SHUT_WR would send the end of stream that
  // the reset is meant to replace.
  if (h_ != kInvalid) ::shutdown(static_cast<int>(h_), aborted_ ? SHUT_RD : SHUT_RDWR);
}

void Socket::abortConnection() {
  if (h_ == kInvalid) return;
  // Linger switched on with zero seconds makes the later close drop unsent data and send a reset.
  // The descriptor stays open here; close() still has to follow.
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(static_cast<int>(h_), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Set before the shutdown wakes a reader, so a woken thread that calls shutdownWrite already
  // finds the flag.
  aborted_ = true;
  ::shutdown(static_cast<int>(h_), SHUT_RD);
}

void Socket::shutdownWrite() {
  if (h_ != kInvalid && !aborted_) ::shutdown(static_cast<int>(h_), SHUT_WR);
}

namespace {
int fdOf(const Socket& s) { return static_cast<int>(s.handle()); }

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero gives an
// all-zero timeval, which the system takes as no limit.
Error setTimeout(const Socket& s, int opt, Millis t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (setsockopt(fdOf(s), SOL_SOCKET, opt, &tv, sizeof tv) != 0) return sysError("setsockopt", errno);
  return {};
}

Error setInt(const Socket& s, int level, int opt, int v) {
  if (setsockopt(fdOf(s), level, opt, &v, sizeof v) != 0) return sysError("setsockopt", errno);
  return {};
}

Result<Socket> newSocket(int family, int type) {
  // SOCK_CLOEXEC keeps child processes from inheriting the descriptor, which would hold the
  // connection or port open after close() here.
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  return Socket(fd);
}

int familyOf(const Addr& a) { return a.isV6() ? AF_INET6 : AF_INET; }
}  // namespace

Error Socket::setRecvTimeout(Millis t) { return setTimeout(*this, SO_RCVTIMEO, t); }
Error Socket::setSendTimeout(Millis t) { return setTimeout(*this, SO_SNDTIMEO, t); }
Error Socket::setNoDelay(bool on) { return setInt(*this, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
Error Socket::setRecvBuffer(int bytes) { return setInt(*this, SOL_SOCKET, SO_RCVBUF, bytes); }
Error Socket::setSendBuffer(int bytes) { return setInt(*this, SOL_SOCKET, SO_SNDBUF, bytes); }

// After a bind to port 0 this is how to learn the port the system chose.
Result<Addr> Socket::localAddr() const {
  Addr a;
  socklen_t len = Addr::kStorage;
  if (getsockname(fdOf(*this), static_cast<sockaddr*>(a.rawMut()), &len) != 0) return sysError("getsockname", errno);
  a.setRawLen(len);
  return a;
}

Result<Addr> Socket::peerAddr() const {
  Addr a;
  socklen_t len = Addr::kStorage;
  if (getpeername(fdOf(*this), static_cast<sockaddr*>(a.rawMut()), &len) != 0) return sysError("getpeername", errno);
  a.setRawLen(len);
  return a;
}

// The kernel may take only part of the data, so the loop moves on by what was accepted. On an
// error, including a send time-out, some bytes may already be sent and the count is not reported,
// so the stream cannot be resumed.
Error Socket::sendAll(const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
    // end the process by default.
    ssize_t n = ::send(fdOf(*this), p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// A len of 0 also yields 0, which looks the same as the end of the stream.
Result<size_t> Socket::recvSome(void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fdOf(*this), buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", errno);
    }
    return static_cast<size_t>(n);
  }
}

// Asking for 0 bytes succeeds without a read. Bytes that came in before an error stay in buf, but
// their number is lost.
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
  for (;;) {
    ssize_t n = ::sendto(fdOf(*this), data, len, MSG_NOSIGNAL, static_cast<const sockaddr*>(to.raw()), to.rawLen());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", errno);
    // The count needs no check, because a datagram is sent whole or not at all.
    return {};
  }
}

// One call takes one datagram, and whatever does not fit in len is discarded. A result of 0 is an
// empty datagram, not an end. The sender is written to from only on success.
Result<size_t> Socket::recvFrom(void* buf, size_t len, Addr* from) {
  for (;;) {
    Addr a;
    socklen_t alen = Addr::kStorage;
    ssize_t n = ::recvfrom(fdOf(*this), buf, len, 0, static_cast<sockaddr*>(a.rawMut()), &alen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", errno);
    }
    a.setRawLen(alen);
    if (from) *from = a;
    return static_cast<size_t>(n);
  }
}

Error Socket::send(const void* data, size_t len) {
  for (;;) {
    ssize_t n = ::send(fdOf(*this), data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", errno);
    return {};
  }
}

Result<size_t> Socket::recv(void* buf, size_t len) { return recvSome(buf, len); }

void applyListenerOptions(Socket::Handle h) {
  int one = 1;
  // On Linux this lets bind succeed while old connections on the port sit in TIME_WAIT, yet still
  // refuses a port that another socket listens on. SO_REUSEPORT would allow sharing.
  setsockopt(static_cast<int>(h), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void setNoDelay(Socket::Handle h) {
  int one = 1;
  setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<Socket> tcpListen(const Addr& addr, int backlog) {
  auto s = newSocket(familyOf(addr), SOCK_STREAM);
  if (!s.ok()) return s.err;
  // The option counts only if it is set before bind.
  applyListenerOptions(s.value.handle());
  if (::bind(fdOf(s.value), static_cast<const sockaddr*>(addr.raw()), addr.rawLen()) != 0)
    return sysError(fmt("listen tcp %s: bind", addr.toString()), errno);
  if (::listen(fdOf(s.value), backlog) != 0) return sysError(fmt("listen tcp %s", addr.toString()), errno);
  return std::move(s.value);
}

Result<Socket> tcpAccept(Socket& listener, Addr* peer) {
  for (;;) {
    Addr a;
    socklen_t len = Addr::kStorage;
    int fd = ::accept4(fdOf(listener), static_cast<sockaddr*>(a.rawMut()), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means one client left while queued; it says nothing about the listener, so
      // the next one is awaited.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return sysError("accept", errno);
    }
    a.setRawLen(len);
    if (peer) *peer = a;
    return Socket(fd);
  }
}

namespace {
// Connects with a limit; when `abort` is given the wait is cut into short
// slices so a set flag ends it early.
Result<Socket> connectWithin(const Addr& addr, Millis timeout, const std::atomic<bool>* abort,
                             const std::string& interfaceName = "") {
  // Only a dial with neither a limit nor an abort flag can sit in a plain connect; the others need
  // a non-blocking socket so the wait happens in poll.
  const bool blocking = timeout.count() <= 0 && !abort;
  auto s = newSocket(familyOf(addr), blocking ? SOCK_STREAM : SOCK_STREAM | SOCK_NONBLOCK);
  if (!s.ok()) return s.err;
  // The interface must be fixed before connect, which picks the route and the source address.
  if (auto err = bindToInterface(s.value, isLoopback(addr) ? "" : interfaceName, addr.isV6())) return err;
  int fd = fdOf(s.value);
  if (blocking) {
    if (::connect(fd, static_cast<const sockaddr*>(addr.raw()), addr.rawLen()) != 0)
      return sysError(fmt("dial tcp %s: connect", addr.toString()), errno);
    return std::move(s.value);
  }
  const std::string op = fmt("dial tcp %s: connect", addr.toString());
  if (::connect(fd, static_cast<const sockaddr*>(addr.raw()), addr.rawLen()) != 0) {
    // EINPROGRESS means the handshake is under way. A connect that succeeds at once skips the
    // whole wait.
    if (errno != EINPROGRESS) return sysError(op, errno);
    const bool limited = timeout.count() > 0;
    // A fixed end point on the steady clock, so slices, signals and changes of the wall clock do
    // not stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int slice = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Error::withCode(fmt("dial tcp %s: i/o timeout", addr.toString()), ETIMEDOUT);
        slice = static_cast<int>(left);
      }
      // With 35 ms left and an abort flag the waits are 20 and then about 15 ms; with no limit
      // they are 20 each. Without a flag one wait covers all that is left.
      if (abort) slice = slice < 0 ? 20 : std::min(slice, 20);
      pollfd p{fd, POLLOUT, 0};
      int rc = poll(&p, 1, slice);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return sysError(op, errno);
      if (rc > 0) break;
      // Looked at after a slice with no result, so a set flag is noticed within about 20 ms, while
      // a connect that has finished wins over it.
      if (abort && abort->load(std::memory_order_relaxed))
        return Error::withCode(fmt("dial tcp %s: operation canceled", addr.toString()), ECANCELED);
    }
    // poll reports a failed connect as ready too; SO_ERROR tells the outcome, for instance
    // ECONNREFUSED, and 0 means connected.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return sysError(op, err);
  }
  // Callers get a blocking socket, on which sendAll and recvSome wait instead of failing with
  // EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::move(s.value);
}
}  // namespace

Result<Socket> tcpConnect(const Addr& addr, Millis timeout) { return connectWithin(addr, timeout, nullptr); }

Result<Socket> tcpConnectAbortable(const Addr& addr, Millis timeout, const std::atomic<bool>& abort) {
  return connectWithin(addr, timeout, &abort);
}

Result<Socket> tcpConnectBound(const Addr& addr, Millis timeout, const std::atomic<bool>& abort,
                               const std::string& interfaceName) {
  return connectWithin(addr, timeout, &abort, interfaceName);
}

Result<Socket> udpBind(const Addr& addr) {
  auto s = newSocket(familyOf(addr), SOCK_DGRAM);
  if (!s.ok()) return s.err;
  if (::bind(fdOf(s.value), static_cast<const sockaddr*>(addr.raw()), addr.rawLen()) != 0)
    return sysError(fmt("listen udp %s: bind", addr.toString()), errno);
  return std::move(s.value);
}

// Connecting a UDP socket sends nothing: it fixes the peer, picks a local port and drops datagrams
// from others. A refusal therefore shows up only in a later send or receive.
Result<Socket> udpConnect(const Addr& peer) {
  auto s = newSocket(familyOf(peer), SOCK_DGRAM);
  if (!s.ok()) return s.err;
  if (::connect(fdOf(s.value), static_cast<const sockaddr*>(peer.raw()), peer.rawLen()) != 0)
    return sysError(fmt("dial udp %s: connect", peer.toString()), errno);
  return std::move(s.value);
}

Result<std::pair<Socket, Socket>> socketPair(bool datagram) {
  int fds[2];
  if (::socketpair(AF_UNIX, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0, fds) != 0)
    return sysError("socketpair", errno);
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

Error setNonBlocking(Socket& s, bool on) {
  int fd = fdOf(s);
  // The other flags are read first and kept, because F_SETFL replaces the whole set.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
    return sysError("fcntl O_NONBLOCK", errno);
  return {};
}

Error setListenBacklog(Socket::Handle h, int backlog) {
  // Listening again only changes the queue's length.
  if (::listen(static_cast<int>(h), backlog) != 0) return sysError("listen", errno);
  return {};
}

// Results land in the items by position. A handle of kInvalid is negative, which poll skips, so
// such an item is never ready.
Error pollSockets(std::vector<PollItem>& items, Millis limit) {
  std::vector<pollfd> p(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    p[i].fd = static_cast<int>(items[i].handle);
    p[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
  }
  int rc;
  do {
    rc = ::poll(p.data(), p.size(), limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return sysError("poll", errno);
  for (size_t i = 0; i < items.size(); ++i) {
    // poll reports errors and hang-ups even when not asked for. They count as readable so that the
    // caller's next read collects the error or end of stream.
    items[i].readable = p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL);
    items[i].writable = p[i].revents & (POLLOUT | POLLERR | POLLHUP);
    items[i].hangup = p[i].revents & (POLLHUP | POLLERR | POLLNVAL);
  }
  return {};
}

// Relies on a socket already made non-blocking; on a blocking one recv would wait. A result of 0
// means "try later" unless *eof is set.
Result<size_t> recvNow(Socket& s, void* buf, size_t len, bool* eof) {
  *eof = false;
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      *eof = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return sysError("recv", errno);
  }
}

Result<size_t> recvFromNow(Socket& s, void* buf, size_t len, Addr* from, bool* got) {
  *got = false;
  for (;;) {
    Addr a;
    socklen_t alen = Addr::kStorage;
    // MSG_DONTWAIT applies to this call alone, so the socket may stay blocking for other readers.
    // *got separates an empty datagram from nothing waiting.
    ssize_t n = ::recvfrom(fdOf(s), buf, len, MSG_DONTWAIT, static_cast<sockaddr*>(a.rawMut()), &alen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return sysError("read", errno);
    }
    a.setRawLen(alen);
    if (from) *from = a;
    *got = true;
    return static_cast<size_t>(n);
  }
}

// May take fewer than len bytes; the caller keeps the rest and sends it once pollSockets reports
// the socket writable.
Result<size_t> sendNow(Socket& s, const void* data, size_t len) {
  for (;;) {
    ssize_t n = ::send(fdOf(s), data, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return sysError("send", errno);
  }
}

Error bindToInterface(Socket& s, const std::string& interfaceName, bool) {
  if (interfaceName.empty()) return {};
  // IFNAMSIZ counts the closing NUL, so with its Linux value of 16 the longest name is 15
  // characters.
  if (interfaceName.size() >= IFNAMSIZ) return Error::make(fmt("bind to interface %q: name too long", interfaceName));
  if (::setsockopt(fdOf(s), SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                   static_cast<socklen_t>(interfaceName.size())) != 0)
    return sysError(fmt("bind to interface %q", interfaceName), errno);
  return {};
}

Result<Socket> udpConnectBound(const Addr& peer, const std::string& interfaceName) {
  auto s = newSocket(familyOf(peer), SOCK_DGRAM);
  if (!s.ok()) return s.err;
  // A loopback peer gets an empty name, since a socket tied to a physical interface could not
  // reach it.
  if (auto err = bindToInterface(s.value, isLoopback(peer) ? "" : interfaceName, peer.isV6())) return err;
  if (::connect(fdOf(s.value), static_cast<const sockaddr*>(peer.raw()), peer.rawLen()) != 0)
    return sysError(fmt("dial udp %s: connect", peer.toString()), errno);
  return std::move(s.value);
}

}  // namespace qx::net
