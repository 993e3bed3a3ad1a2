// UDP ASSOCIATE: every SOCKS UDP datagram of the process travels over one
// shared relay session as an unreliable datagram; an answer goes back to the
// client that last sent to the answer's source address, or to the client
// that sent last when none did (several associations at once, such as a game
// and its voice chat, each get their own answers). The session is made on
// the first datagram, kept alive by its own ping, and replaced when it dies.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/loop.h"
#include "kq1/client.h"
#include "kq1bridge/context.h"
#include "platform/net.h"

namespace qx::kq1bridge {

// Relay UDP messages.
inline constexpr uint8_t kUdpPing = 0x00;
inline constexpr uint8_t kUdpDatagram = 0x03;

// 0x03, 2-byte length, the address text, the data.
Bytes udpMessage(const std::string& addrText, ByteView data);

// The address of the last SOCKS UDP client.
class AtomicAddr {
 public:
  void set(const net::Addr& a) {
    std::lock_guard<std::mutex> l(mu_);
    a_ = a;
  }
  net::Addr get() const {
    std::lock_guard<std::mutex> l(mu_);
    return a_;
  }

 private:
  mutable std::mutex mu_;
  net::Addr a_;
};

// Which client last sent to which destination, so answers from there go back
// to it. Bounded: past kMaxReplyRoutes destinations the least recently used
// is forgotten (its answers then go to the last client).
inline constexpr size_t kMaxReplyRoutes = 4096;

class ReplyRoutes {
 public:
  void set(const std::string& destination, const net::Addr& client);
  // The client for answers from source; invalid when none sent there.
  net::Addr get(const std::string& source);
  size_t size() const;

  // One spelling per address: IP literals as the relay writes its sources
  // ("1.2.3.4:53", "[::1]:53"); names as they are.
  static std::string key(const std::string& hostPort);

 private:
  struct Route {
    net::Addr client;
    std::list<std::string>::iterator use;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Route> routes_;
  std::list<std::string> order_;  // most recently used first
};

class UdpRelay;

class UdpSession : public std::enable_shared_from_this<UdpSession> {
 public:
  UdpSession(kq1::ClientPtr c, UdpRelay& owner);
  ~UdpSession();
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  // Starts the reader and the keepalive.
  void start();
  bool alive() const;
  // One message as a datagram; "UDP 会话已失效" once dead.
  Error Send(ByteView msg);
  // Once: closes the session and tells the owner.
  void markDead();
  // Both threads have ended (after markDead they end promptly).
  bool finished() const { return readerDone_ && keepaliveDone_; }
  void join();
  uint32_t id() const { return c_->Session(); }

 private:
  void reader();
  void keepalive();

  const kq1::ClientPtr c_;
  UdpRelay& owner_;
  kq1::Chan<char> pong_{4};
  StopSignal deadSig_;
  mutable std::mutex mu_;  // guards dead_
  bool dead_ = false;
  std::atomic<bool> readerDone_{false}, keepaliveDone_{false};
  std::thread readerT_, keepT_;
};

using UdpSessionPtr = std::shared_ptr<UdpSession>;

// The UDP side of the bridge: the listener's receive task and the current
// session. The listener belongs to the caller and must outlive stop().
class UdpRelay {
 public:
  UdpRelay(net::Socket& listener, Context& ctx) : listener_(listener), ctx_(ctx) {}
  ~UdpRelay() { stop(); }

  // Receives until the listener fails or stop() is called.
  void udpLoop();
  // One datagram from a SOCKS client (the body of udpLoop).
  void handleDatagram(ByteView d, const net::Addr& from);
  // The current session, making one when none is alive.
  Result<UdpSessionPtr> getUDPSess();
  // Ends every session and waits for their threads. The caller first stops
  // udpLoop (by shutting the listener down) and joins it.
  void stop();

  net::Addr lastClient() const { return lastClient_.get(); }
  ReplyRoutes& replyRoutes() { return routes_; }
  UdpSessionPtr current() const;

 private:
  friend class UdpSession;
  Result<UdpSessionPtr> newUDPSession();
  // A datagram message from the relay, to the client that last sent to its
  // source (or the last client).
  void answer(UdpSession& s, const Bytes& m);
  void onDead(UdpSession& s);
  // Joins sessions whose threads have ended.
  void reapLocked(std::vector<UdpSessionPtr>* done);

  net::Socket& listener_;
  Context& ctx_;
  AtomicAddr lastClient_;
  ReplyRoutes routes_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards cur_ and retired_; held while a session is dialled
  UdpSessionPtr cur_;
  std::vector<UdpSessionPtr> retired_;
};

}  // namespace qx::kq1bridge
