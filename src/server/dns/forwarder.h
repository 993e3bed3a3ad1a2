// The local DNS forwarder: a loopback UDP port the core resolves through. It
// asks its upstreams one after the other, each within a short limit, from a
// fixed range of source ports that the configuration routes straight out, and
// answers SERVFAIL when none of them answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/net.h"
#include "server/dns/dns_message.h"

namespace qx::server {

inline constexpr std::chrono::milliseconds dnsFwdTimeout{1200};  // per upstream attempt
inline constexpr size_t dnsFwdBufSize = 4096;

// Source ports the forwarder leases for its upstream queries, inclusive.
struct PortRange {
  uint16_t first = 0, last = 0;
};
PortRange dnsFwdSourcePorts();

class dnsForwarder : public std::enable_shared_from_this<dnsForwarder> {
 public:
  // Upstreams are "ip:port" texts asked in order. Tests narrow the source
  // port range; the program always uses dnsFwdSourcePorts().
  static std::shared_ptr<dnsForwarder> create(std::vector<std::string> upstreams,
                                              std::chrono::milliseconds timeout = dnsFwdTimeout,
                                              PortRange sourcePorts = dnsFwdSourcePorts());
  ~dnsForwarder();
  dnsForwarder(const dnsForwarder&) = delete;
  dnsForwarder& operator=(const dnsForwarder&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and starts serving.
  Error start();
  // Ends serving; later leases fail and no further answer reaches a client.
  // A started forwarder lives until it is stopped.
  // Queries still in flight finish on their own (at most one time limit per
  // upstream) without answering.
  void stop();
  // "127.0.0.1:port" once started.
  std::string addr() const { return addr_; }
  const std::vector<std::string>& upstreams() const { return upstreams_; }

  // One query from a client: ask the upstreams in order, pass the first
  // answer back unchanged, or SERVFAIL.
  void handle(const dns::Bytes& q, const net::Addr& client);
  // One upstream attempt from a leased source port.
  Result<dns::Bytes> ask(const dns::Bytes& q, uint16_t id, const std::string& upstream);

  // A UDP socket bound on 0.0.0.0 at the first free port of the range.
  struct Lease {
    net::Socket sock;
    uint16_t port = 0;
  };
  Result<Lease> leaseAndBind();
  void release(Lease& lease);

  // Waits until no query is being handled; false after the limit.
  bool waitIdle(std::chrono::milliseconds limit);

  // No source port could be leased, or the forwarder is stopped.
  const Error& errNotOurs() const { return errNotOurs_; }
  // The query's question cannot be read, so no reply can be matched to it.
  const Error& errBadQuestion() const { return errBadQuestion_; }

 private:
  dnsForwarder(std::vector<std::string> upstreams, std::chrono::milliseconds timeout, PortRange sourcePorts);
  void serve();
  void reply(const dns::Bytes& msg, const net::Addr& client);

  const std::vector<std::string> upstreams_;
  const std::chrono::milliseconds timeout_;
  const PortRange sourcePorts_;
  const Error errNotOurs_ = Error::make("dns forwarder: 租不到源端口");
  const Error errBadQuestion_ = Error::make("dns forwarder: 查询的问题段解析不了");
  net::Socket ln_;
  std::string addr_;
  std::thread serveThread_;

  std::mutex mu_;  // guards used_, stopped_, and sends on ln_ (never after stop)
  std::set<uint16_t> used_;
  bool stopped_ = false;

  std::mutex idleMu_;
  std::condition_variable idleCv_;
  int inFlight_ = 0;
};

}  // namespace qx::server
