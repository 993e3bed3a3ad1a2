// A relay server speaking the relay side of kq1 on one UDP and one TCP port:
// handshakes, sessions, multiplexed and per-connection TCP, relayed UDP,
// pings, close frames, and the faults tests and benchmarks ask for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/loop.h"
#include "kq1relay/options.h"
#include "kq1relay/session.h"
#include "platform/net.h"

namespace qx::kq1relay {

class TcpPeer;

class Relay {
 public:
  // Binds UDP and TCP on the same port (port 0 picks one free for both) and
  // starts serving.
  static Result<std::unique_ptr<Relay>> start(RelayOptions opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  net::Addr udpAddr() const { return udpAddr_; }
  net::Addr tcpAddr() const { return tcpAddr_; }
  // "host:port" clients dial.
  std::string address() const { return udpAddr_.toString(); }

  // Sends a close frame on every session and forgets them.
  void closeAllSessions();
  size_t sessionCount() const;
  const RelayCounters& counters() const { return counters_; }
  void stop();

 private:
  explicit Relay(RelayOptions opts);
  void udpLoop();
  void handleDatagram(ByteView raw, const net::Addr& from, std::vector<std::shared_ptr<RelaySession>>& touched);
  void answerHandshake(ByteView raw, const kq1::Header& h, const net::Addr& from);
  void acceptLoop();
  void serveTcp(TcpPeer* peer);
  void sweeper();
  std::shared_ptr<RelaySession> find(uint32_t id);
  std::shared_ptr<RelaySession> addSession(uint32_t id, const kq1::SessionKeys& keys,
                                           std::function<Error(ByteView)> write);
  void removeSession(uint32_t id, bool sendClose);
  bool sessionTaken(uint32_t id) const;
  // Applies the configured outgoing loss.
  bool lose();

  const RelayOptions opts_;
  RelayCounters counters_;
  net::Socket udp_, tcp_;
  net::Addr udpAddr_, tcpAddr_;
  StopSignal stop_;
  std::thread udpT_, acceptT_, sweepT_;

  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<RelaySession>> sessions_;
  // UDP handshake retries with the same client nonce get the same answer.
  struct Answered {
    uint32_t session;
    Bytes response;
    std::chrono::steady_clock::time_point at;
  };
  std::map<Bytes, Answered> answered_;
  std::map<uint32_t, std::shared_ptr<struct PeerAddr>> peerAddrs_;
  std::vector<std::unique_ptr<TcpPeer>> peers_;

  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

}  // namespace qx::kq1relay
