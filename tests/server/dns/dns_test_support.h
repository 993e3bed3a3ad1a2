// Fixtures for the forwarder tests: scripted upstream DNS servers on loopback
// and small clients (raw UDP, and dig as a user would run it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "server/dns/dns_message.h"

namespace qx::server::dnstest {

using dns::Bytes;

// An A query for name with the given id; rd sets "recursion desired".
Bytes buildQuery(uint16_t id, const std::string& name, bool rd = true);

// What a scripted upstream sends for each query it receives, in order.
enum class Reply {
  Answer,       // a proper answer: the upstream's own A record
  WrongID,      // the answer with another id
  CaseChanged,  // the answer with the question name in other letter case
  OtherPort,    // the answer, sent from a second socket of the same host
  NoQR,         // the answer with the response bit cleared
};

// A UDP DNS server on 127.0.0.1 at a free port. Each query gets the replies
// of the script after `delay`; an empty script makes it silent.
class FakeUpstream {
 public:
  FakeUpstream(std::vector<Reply> script, std::string answerIP = "192.0.2.1",
               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~FakeUpstream();

  std::string addr() const { return addr_; }
  // Holds every answer until n queries have arrived (for at most 10 s), so
  // that n queries are surely in flight at once.
  void holdAnswersUntil(size_t n);
  int queries() const;
  // Source ports the queries came from, in arrival order.
  std::vector<uint16_t> sourcePorts() const;
  // The proper answers it sent, in order.
  std::vector<Bytes> answers() const;
  // Every query it received, as received.
  std::vector<Bytes> received() const;

 private:
  void serve();
  void respond(const Bytes& q, const net::Addr& from);

  std::vector<Reply> script_;
  std::string answerIP_;
  std::chrono::milliseconds delay_;
  net::Socket sock_, other_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;  // a query arrived
  size_t holdUntil_ = 0;
  std::vector<uint16_t> ports_;
  std::vector<Bytes> answers_, received_;
  std::vector<std::thread> responders_;
};

// The answer a FakeUpstream gives to q with its answerIP.
Bytes properAnswer(const Bytes& q, const std::string& answerIP);

// Sends q to the forwarder from a fresh loopback socket and waits for one
// reply; no value when none came within the limit.
std::optional<Bytes> askForwarder(const std::string& fwdAddr, const Bytes& q,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// dig @127.0.0.1 -p port name, one try; its whole output.
std::string dig(const std::string& fwdAddr, const std::string& name, int seconds = 5);

// The port of "127.0.0.1:port".
int portOf(const std::string& addr);

// Backend log messages since the log was reset, without their time stamps.
std::vector<std::string> logMessages();
// Messages that start with prefix.
std::vector<std::string> logMessagesStartingWith(const std::string& prefix);

}  // namespace qx::server::dnstest
