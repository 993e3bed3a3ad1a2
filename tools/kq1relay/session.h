// The relay's view of one session: the relay-side endpoint and what its
// messages ask for. The first reliable message decides the kind: an open
// (0x10) makes a multiplexed session, a connect (0x00) a per-connection one.
// Datagrams carry keepalive pings and relayed UDP.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "kq1/endpoint.h"
#include "kq1relay/options.h"
#include "kq1relay/target_conn.h"

namespace qx::kq1relay {

class UdpAssoc;

class RelaySession {
 public:
  RelaySession(uint32_t id, const kq1::SessionKeys& keys, std::function<Error(ByteView)> write,
               const RelayOptions& opts, RelayCounters& counters);
  ~RelaySession();

  uint32_t id() const { return id_; }
  kq1::Endpoint& endpoint() { return *ep_; }
  // One frame of this session (already opened); see Endpoint::handleFrame
  // for ackLater.
  void handle(kq1::Frame f, kq1::Time now, bool ackLater = false);
  // One frame as it came off the socket (see Endpoint::handleRaw); true
  // when it was authentic. The connections' writers wake at endBurst.
  bool handleRaw(kq1::ByteView raw, kq1::Time now, bool ackLater);
  // After a burst of handleRaw: the ack owed for it, and one wake-up for
  // each connection that got bytes to write.
  void endBurst();
  // Ends everything the session carries.
  void shutdown();
  // Joins the connections that have finished.
  void reap();
  // A per-connection session whose connection ended both ways and whose
  // messages are all acknowledged.
  bool drained();
  std::chrono::steady_clock::time_point lastSeen() const;

 private:
  enum class Kind { Unknown, Mux, PerConn };
  void onData(bool reliable, Bytes p);
  void onDatagram(const Bytes& p);
  void onMux(const Bytes& p);
  void onPerConn(const Bytes& p);
  void touchLocked(TargetConn* c);
  void wakeTouched();
  bool refused(const std::string& target) const;

  const uint32_t id_;
  const RelayOptions& opts_;
  RelayCounters& counters_;
  std::shared_ptr<kq1::Endpoint> ep_;
  mutable std::mutex mu_;
  Kind kind_ = Kind::Unknown;
  std::map<uint32_t, std::unique_ptr<TargetConn>> streams_;
  std::vector<std::unique_ptr<TargetConn>> closed_;  // waiting to be joined
  std::unique_ptr<TargetConn> conn_;
  std::unique_ptr<UdpAssoc> udp_;
  // Connections given bytes since the last endBurst; each is still in
  // streams_ or conn_.
  std::vector<TargetConn*> touched_;
  std::chrono::steady_clock::time_point lastSeen_;
};

}  // namespace qx::kq1relay
