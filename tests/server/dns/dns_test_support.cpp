#include "server/dns/dns_test_support.h"

#include <arpa/inet.h>

#include <cctype>

#include "common/format.h"
#include "server/shell/log.h"
#include "support/test_support.h"

namespace qx::server::dnstest {

Bytes buildQuery(uint16_t id, const std::string& name, bool rd) {
  Bytes q = {static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             static_cast<uint8_t>(rd ? 0x01 : 0x00),
             0x00,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});  // A, IN
  return q;
}

// Gives an empty result when the question cannot be read, which respond takes as nothing to send.
Bytes properAnswer(const Bytes& q, const std::string& answerIP) {
  auto end = dns::questionNameEnd(q);
  if (!end) return {};
  // Takes over the id and the RD bit, sets QR and RA, and announces one question and one answer.
  Bytes a = {q[0], q[1], static_cast<uint8_t>(0x80 | (q[2] & 0x01)), 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  // Copies the question alone; an OPT record behind it is dropped, in line with the zero
  // additional count.
  a.insert(a.end(), q.begin() + dns::headerLen, q.begin() + static_cast<std::ptrdiff_t>(*end + 4));
  // name pointer to the question, A, IN, TTL 12345, 4 bytes of address
  a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0x00, 0x00, 0x30, 0x39, 0, 4});
  in_addr ip{};
  inet_pton(AF_INET, answerIP.c_str(), &ip);
  // inet_pton stores the address in network order, so its bytes can go out as they lie in memory.
  auto* b = reinterpret_cast<const uint8_t*>(&ip);
  a.insert(a.end(), b, b + 4);
  return a;
}

FakeUpstream::FakeUpstream(std::vector<Reply> script, std::string answerIP, std::chrono::milliseconds delay)
    : script_(std::move(script)), answerIP_(std::move(answerIP)), delay_(delay) {
  auto any = net::Addr::fromIP("127.0.0.1", 0).value;
  sock_ = std::move(net::udpBind(any).value);
  other_ = std::move(net::udpBind(any).value);
  (void)sock_.setRecvTimeout(std::chrono::milliseconds(50));  // cannot fail on the socket just bound
  addr_ = sock_.localAddr().value.toString();
  thread_ = std::thread([this] { serve(); });
}

// The serving thread is joined first because it is the one that adds to responders_. After that
// the list no longer changes and can be walked without the lock. Delayed replies are waited for.
FakeUpstream::~FakeUpstream() {
  stop_ = true;
  thread_.join();
  for (auto& t : responders_) t.join();
}

void FakeUpstream::holdAnswersUntil(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  holdUntil_ = n;
}

void FakeUpstream::serve() {
  std::vector<uint8_t> buf(4096);
  while (!stop_) {
    net::Addr from;
    auto n = sock_.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok()) continue;
    Bytes q(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value));
    bool held = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      ports_.push_back(from.port());
      received_.push_back(q);
      held = holdUntil_ > 0;
    }
    arrived_.notify_all();
    if (delay_.count() == 0 && !held) {
      respond(q, from);
    } else {
      std::lock_guard<std::mutex> l(mu_);
      responders_.emplace_back([this, q, from] {
        std::this_thread::sleep_for(delay_);
        {
          std::unique_lock<std::mutex> l(mu_);
          arrived_.wait_for(l, std::chrono::seconds(10), [&] { return received_.size() >= holdUntil_; });
        }
        respond(q, from);
      });
    }
  }
}

void FakeUpstream::respond(const Bytes& q, const net::Addr& from) {
  Bytes good = properAnswer(q, answerIP_);
  if (good.empty()) return;
  for (Reply r : script_) {
    Bytes a = good;
    net::Socket* via = &sock_;
    switch (r) {
      case Reply::Answer: {
        std::lock_guard<std::mutex> l(mu_);
        answers_.push_back(good);
        break;
      }
      case Reply::WrongID: a[1] ^= 0x5A; break;
      case Reply::CaseChanged:
        for (size_t i = dns::headerLen + 1; i < a.size(); ++i)
          if (std::isalpha(a[i])) {
            a[i] ^= 0x20;
            break;
          }
        break;
      case Reply::OtherPort: via = &other_; break;
      case Reply::NoQR: a[2] &= 0x7F; break;
    }
    (void)via->sendTo(a.data(), a.size(), from);  // a lost answer is a time-out for the forwarder under test
  }
}

int FakeUpstream::queries() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(received_.size());
}

std::vector<uint16_t> FakeUpstream::sourcePorts() const {
  std::lock_guard<std::mutex> l(mu_);
  return ports_;
}

std::vector<Bytes> FakeUpstream::answers() const {
  std::lock_guard<std::mutex> l(mu_);
  return answers_;
}

std::vector<Bytes> FakeUpstream::received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::optional<Bytes> askForwarder(const std::string& fwdAddr, const Bytes& q, std::chrono::milliseconds limit) {
  auto to = net::Addr::parse(fwdAddr);
  if (!to.ok()) return std::nullopt;
  auto sock = net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value);
  if (!sock.ok()) return std::nullopt;
  if (sock.value.sendTo(q.data(), q.size(), to.value)) return std::nullopt;
  if (sock.value.setRecvTimeout(limit)) return std::nullopt;
  std::vector<uint8_t> buf(4096);
  net::Addr from;
  auto n = sock.value.recvFrom(buf.data(), buf.size(), &from);
  if (!n.ok()) return std::nullopt;
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value));
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

std::string dig(const std::string& fwdAddr, const std::string& name, int seconds) {
  // A single try keeps dig from repeating an unanswered query, which would add to the upstream
  // counts and the log.
  auto r = qx::testing::runProgram("dig", {"@127.0.0.1", "-p", std::to_string(portOf(fwdAddr)), "+tries=1",
                                           fmt("+time=%d", seconds), name});
  return r.output;
}

std::vector<std::string> logMessages() {
  std::vector<std::string> out;
  // Lines of 20 characters or fewer are kept whole, since substr throws when it starts beyond the
  // end.
  for (const auto& line : logLines()) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

std::vector<std::string> logMessagesStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : logMessages())
    if (m.rfind(prefix, 0) == 0) out.push_back(m);
  return out;
}

}  // namespace qx::server::dnstest
