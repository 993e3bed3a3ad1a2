// The address translation of the system stack, without any I/O: packets
// read from the adapter and the current time go in, decisions come out.
//
// TCP: a new flow (its SYN) from a program on this machine to D:p is given a
// port n of its own and rewritten to come from the adapter's second address
// ("peer") to the engine's listener on the adapter's address ("local"):
//
//     app A:s -> D:p          becomes   peer:n -> local:L
//     local:L -> peer:n       becomes   D:p -> A:s         (the reply)
//
// so the system's own TCP stack terminates the flow at the listener, which
// asks acceptedTcp(peer:n) for A:s and D:p. UDP datagrams are taken out of
// their packets per flow (source and destination), and replies are built
// back into packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/tun/packet.h"

namespace qx::engine::tun {

using Clock = std::chrono::steady_clock;

// One flow as the program sees it: its own end and the far end.
struct FlowKey {
  IPAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  bool operator==(const FlowKey& o) const {
    return srcPort == o.srcPort && dstPort == o.dstPort && src == o.src && dst == o.dst;
  }
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

// One family's addresses on the adapter.
struct NatSide {
  bool enabled = false;
  IPAddr local;                      // the adapter's address; the listener is bound to it
  IPAddr peer;                       // another address of the adapter's prefix, the flows' stand-in source
  uint16_t listenPort = 0;           // the listener's port
  std::vector<IPAddr> notForwarded;  // the prefix's network and broadcast addresses
};

struct NatLimits {
  size_t maxTcp = 16384;
  size_t maxUdp = 4096;
  std::chrono::seconds tcpOpening{30};  // SYN seen, nothing back from the listener yet
  std::chrono::seconds tcpIdle{7200};   // established and quiet
  std::chrono::seconds tcpClosing{30};  // both ends sent FIN
  std::chrono::seconds tcpReset{2};     // a reset passed
  std::chrono::seconds udpIdle{120};
};

struct NatCounters {
  uint64_t packets = 0;       // read from the adapter
  uint64_t tcpRewritten = 0;  // written back after translation
  uint64_t udpIn = 0;         // datagrams taken
  uint64_t udpOut = 0;        // reply packets built
  uint64_t tcpFlows = 0;      // flows created
  uint64_t udpFlows = 0;
  uint64_t udpEvicted = 0;  // flows pushed out of a full table
  uint64_t drops[kDropKinds] = {};
  size_t tcpPeak = 0;  // most TCP entries at once
  size_t udpPeak = 0;
};

class Nat {
 public:
  Nat(NatSide v4, NatSide v6, NatLimits limits = {});

  struct Verdict {
    enum Kind { Drop, Write, Udp } kind = Drop;
    tun::Drop reason = tun::Drop::BadHeader;   // with Drop
    size_t len = 0;                            // with Write: the packet, rewritten in place
    FlowKey flow;                              // with Udp
    size_t payloadOffset = 0, payloadLen = 0;  // with Udp
    bool newFlow = false;                      // with Udp: the first datagram of the flow
    std::optional<FlowKey> evicted;            // with Udp: a flow that made room; close it
  };
  // One packet read from the adapter (rewritten in place when it is TCP).
  // checksumPartial: the system left the TCP/UDP checksum for the receiver
  // to complete (checksum offload); it is then not checked here.
  Verdict onPacket(uint8_t* data, size_t len, Clock::time_point now, bool checksumPartial = false);

  // The flow the listener accepted from peer:port, by its original ends.
  std::optional<FlowKey> acceptedTcp(const IPAddr& peer, uint16_t port) const;

  // A reply of a UDP flow as a packet from its destination to its source;
  // keeps the flow alive. Returns the length (0: it does not fit, or the
  // flow is gone). The payload may already sit at out + headers.
  size_t udpReply(const FlowKey& flow, const uint8_t* payload, size_t len, uint8_t* out, size_t cap,
                  Clock::time_point now);
  // Forgets a UDP flow (its handler ended).
  void removeUdp(const FlowKey& flow);
  bool hasUdp(const FlowKey& flow) const { return udp_.count(flow) != 0; }
  // Notes that a datagram was refused (the flow's opening failed).
  void countDrop(tun::Drop d) { ++c_.drops[static_cast<size_t>(d)]; }

  // Drops flows whose time is over; returns the UDP ones for their handlers.
  std::vector<FlowKey> expire(Clock::time_point now);

  const NatCounters& counters() const { return c_; }
  size_t tcpSize() const { return tcpByPort_.size() + tcpByPort6_.size(); }
  size_t udpSize() const { return udp_.size(); }

 private:
  enum class TcpState { Opening, Established, Closing, Reset };
  struct TcpEntry {
    FlowKey key;
    uint16_t natPort = 0;
    TcpState state = TcpState::Opening;
    bool finOut = false, finIn = false;
    Clock::time_point last;
  };
  struct UdpEntry {
    Clock::time_point last;
    std::list<FlowKey>::iterator lru;
  };

  Verdict drop(tun::Drop d);
  Verdict tcpFromApp(uint8_t* data, Packet& p, Clock::time_point now, bool partial);
  Verdict tcpFromListener(uint8_t* data, Packet& p, Clock::time_point now, bool partial);
  Verdict udpFromApp(const Packet& p, Clock::time_point now);
  const NatSide* sideFor(const Packet& p) const;
  bool notForwarded(const NatSide& side, const IPAddr& dst) const;
  std::optional<uint16_t> allocatePort(bool v6);
  void removeTcp(std::unordered_map<uint16_t, TcpEntry>& table, uint16_t port);
  std::chrono::seconds timeoutOf(const TcpEntry& e) const;

  NatSide v4_, v6_;
  NatLimits limits_;
  NatCounters c_;
  // Per family: the stand-in port -> the flow, and the flow -> its port.
  std::unordered_map<uint16_t, TcpEntry> tcpByPort_, tcpByPort6_;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> tcpByKey_;
  uint16_t nextPort_ = kFirstPort, nextPort6_ = kFirstPort;
  std::unordered_map<FlowKey, UdpEntry, FlowKeyHash> udp_;
  std::list<FlowKey> udpLru_;  // most recently used first
  uint16_t ipId_ = 1;

  static constexpr uint16_t kFirstPort = 1024;
};

}  // namespace qx::engine::tun
