#include "peers.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <openssl/ssl.h>

#include "engine/dns/message.h"
#include "engine/inbound/socks_wire.h"
#include "support/test_support.h"

namespace qx::engine::testing {

namespace {
using qx::testing::freePort;
bool waitListening(const net::Addr& addr) { return qx::testing::waitListening(addr.port()); }
}  // namespace

Error Microsocks::start(const std::string& user, const std::string& pass) {
  const int port = freePort();
  std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
  auto child = platform::spawn("microsocks", args);
  if (!child.ok()) return child.err;
  child_ = child.value;
  // It logs every connection; keep its output pipe drained or it stalls.
  drain_ = std::thread([c = child_] {
    char buf[4096];
    while (c->readOutput(buf, sizeof buf) > 0) {
    }
  });
  addr_ = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port)).value;
  if (!waitListening(addr_)) return Error::make("microsocks is not listening on " + addr_.toString());
  return {};
}

Microsocks::~Microsocks() {
  if (!child_) return;
  child_->kill();
  child_->wait();
  drain_.join();
}

SocksUdpServer::SocksUdpServer() {
  listener_ = std::move(net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value).value);
  addr_ = listener_.localAddr().value;
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = net::tcpAccept(listener_);
      if (!c.ok() || stopping_.load()) return;
      std::lock_guard<std::mutex> l(mu_);
      sessions_.emplace_back([this, s = std::make_shared<net::Socket>(std::move(c.value))]() mutable {
        serve(std::move(*s));
      });
    }
  });
}

SocksUdpServer::~SocksUdpServer() {
  stopping_.store(true);
  listener_.shutdownBoth();
  acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto* s : open_) s->shutdownBoth();
  }
  for (auto& t : sessions_) t.join();
}

void SocksUdpServer::serve(net::Socket conn) {
  if (conn.setRecvTimeout(std::chrono::seconds(10))) return;
  uint8_t buf[512];
  if (conn.recvExact(buf, 2) || buf[0] != 5 || conn.recvExact(buf, buf[1])) return;
  uint8_t choice[2] = {5, 0};
  if (conn.sendAll(choice, 2)) return;
  if (conn.recvExact(buf, 5)) return;
  auto need = socks::addrLength(buf + 3, 2);
  if (!need.ok() || (need.value > 2 && conn.recvExact(buf + 5, need.value - 2))) return;
  if (buf[1] != socks::kCmdUdpAssociate) {
    uint8_t rep[10] = {5, socks::kRepCommandNotSupported, 0, 1};
    (void)conn.sendAll(rep, sizeof rep);  // the refusal is the last word either way
    return;
  }
  auto udp = net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value);
  if (!udp.ok()) return;
  net::Socket relay = std::move(udp.value);
  uint16_t port = relay.localAddr().value.port();
  uint8_t rep[10] = {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  if (conn.sendAll(rep, sizeof rep)) return;
  associations_.fetch_add(1);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_.load()) return;
    open_.push_back(&conn);
    open_.push_back(&relay);
  }
  // Datagrams from the client carry a header naming the destination; replies
  // get a header naming where they came from. The first sender is the client.
  std::thread pump([&] {
    std::vector<uint8_t> pkt(65535 + 300);
    net::Addr client;
    for (;;) {
      net::Addr from;
      auto n = relay.recvFrom(pkt.data() + 300, 65535, &from);
      if (!n.ok() || !from.valid()) return;
      uint8_t* data = pkt.data() + 300;
      if (!client.valid() || from == client) {
        client = from;
        auto h = socks::parseUdpHeader(data, n.value);
        if (!h.ok() || !h.value.dest.isIP()) continue;
        auto to = net::Addr::fromBytes(h.value.dest.ip.data(), h.value.dest.ip.size(), h.value.dest.port);
        (void)relay.sendTo(data + h.value.headerLen, n.value - h.value.headerLen, to);  // lost, as UDP allows
      } else {
        uint8_t head[3 + socks::kMaxAddrLen] = {0, 0, 0};
        size_t hl = 3 + socks::encodeAddr(from, head + 3);
        std::memcpy(data - hl, head, hl);
        (void)relay.sendTo(data - hl, hl + n.value, client);  // lost, as UDP allows
      }
    }
  });
  (void)conn.setRecvTimeout(net::Millis(0));  // a failure leaves the 10 s limit, which also ends it cleanly
  char sink[64];
  while (true) {
    auto n = conn.recvSome(sink, sizeof sink);
    if (!n.ok() || n.value == 0) break;
  }
  relay.shutdownBoth();
  pump.join();
  std::lock_guard<std::mutex> l(mu_);
  std::erase(open_, &conn);
  std::erase(open_, &relay);
}

UdpEcho::UdpEcho() {
  sock_ = std::move(net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value).value);
  addr_ = sock_.localAddr().value;
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      net::Addr from;
      auto n = sock_.recvFrom(buf.data() + 5, buf.size() - 5, &from);
      if (stopping_.load() || !n.ok() || !from.valid()) return;
      std::memcpy(buf.data(), "echo:", 5);
      (void)sock_.sendTo(buf.data(), n.value + 5, from);  // a lost echo fails the client's read
    }
  });
}

UdpEcho::~UdpEcho() {
  stopping_.store(true);
  sock_.shutdownBoth();
  thread_.join();
}

}  // namespace qx::engine::testing

namespace qx::engine::testing {

TestDns::TestDns(std::map<std::string, std::string> table) : table_(std::move(table)) {
  // UDP and TCP answer on one port: the system picks a free UDP port, whose
  // TCP twin another program may hold; then try another.
  for (int tries = 0; tries < 20 && !tcp_.valid(); ++tries) {
    udp_ = std::move(net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value).value);
    addr_ = udp_.localAddr().value;
    auto l = net::tcpListen(addr_);
    if (l.ok()) tcp_ = std::move(l.value);
  }
  udpThread_ = std::thread([this] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      net::Addr from;
      auto n = udp_.recvFrom(buf.data(), buf.size(), &from);
      if (!n.ok() || !from.valid()) return;
      auto r = answer(buf.data(), n.value);
      if (!r.empty()) (void)udp_.sendTo(r.data(), r.size(), from);  // a lost answer fails the client's read
    }
  });
  tcpThread_ = std::thread([this] {
    for (;;) {
      auto c = net::tcpAccept(tcp_);
      if (!c.ok()) return;
      if (c.value.setRecvTimeout(std::chrono::seconds(5))) continue;
      uint8_t len[2];
      if (c.value.recvExact(len, 2)) continue;
      std::vector<uint8_t> q(static_cast<size_t>(len[0] << 8 | len[1]));
      if (c.value.recvExact(q.data(), q.size())) continue;
      auto r = answer(q.data(), q.size());
      std::vector<uint8_t> out = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size() & 0xFF)};
      out.insert(out.end(), r.begin(), r.end());
      (void)c.value.sendAll(out.data(), out.size());  // a lost answer fails the client's read
    }
  });
}

TestDns::~TestDns() {
  udp_.shutdownBoth();
  tcp_.shutdownBoth();
  udpThread_.join();
  tcpThread_.join();
}

std::vector<std::string> TestDns::names() const {
  std::lock_guard<std::mutex> l(mu_);
  return names_;
}

std::vector<uint8_t> TestDns::answer(const uint8_t* q, size_t len) {
  auto question = dns::parseQuestion(q, len);
  if (!question.ok()) return {};
  queries_.fetch_add(1);
  {
    std::lock_guard<std::mutex> l(mu_);
    names_.push_back(question.value.name);
  }
  auto it = table_.find(question.value.name);
  if (it == table_.end()) return dns::buildReply(q, question.value, dns::kRcodeNXDomain, {});
  return dns::buildReply(q, question.value, dns::kRcodeNoError, {net::Addr::fromIP(it->second, 0).value.ipBytes()});
}

Result<CertFiles> makeCertificate(const std::string& dir, const std::string& name) {
  CertFiles f{dir + "/cert.pem", dir + "/key.pem"};
  auto child = platform::spawn("openssl",
                               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                                "-addext", "subjectAltName=DNS:" + name, "-keyout", f.key, "-out", f.cert});
  if (!child.ok()) return child.err;
  std::string out;
  char buf[1024];
  long n;
  while ((n = child.value->readOutput(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (child.value->wait() != 0) return Error::make("openssl req failed: " + out);
  return f;
}

TlsOrigin::TlsOrigin(const CertFiles& files) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  if (!l.ok()) return;
  listener_ = std::move(l.value);
  port_ = listener_.localAddr().value.port();
  ok_ = true;
  thread_ = std::thread([this, ctx] {
    for (;;) {
      auto c = net::tcpAccept(listener_);
      if (!c.ok()) return;
      if (c.value.setRecvTimeout(std::chrono::seconds(5))) continue;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, static_cast<int>(c.value.handle()));
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello over tls";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
  });
}

TlsOrigin::~TlsOrigin() {
  listener_.shutdownBoth();
  if (thread_.joinable()) thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

}  // namespace qx::engine::testing

#include "common/json.h"
#include "support/test_support.h"

namespace qx::engine::testing {

Error TrojanServer::start(const std::string& dir, const CertFiles& cert, const std::string& password, int fallbackPort) {
  const int port = freePort();
  Json cfg = {
      {"run_type", "server"},
      {"local_addr", "127.0.0.1"},
      {"local_port", port},
      {"remote_addr", "127.0.0.1"},
      {"remote_port", fallbackPort},
      {"password", {password}},
      {"log_level", 1},
      {"ssl", {{"cert", cert.cert}, {"key", cert.key}, {"key_password", ""}, {"session_ticket", false}}},
  };
  const std::string path = dir + "/trojan.json";
  qx::testing::writeFile(path, marshalJSON(cfg));
  auto child = platform::spawn("trojan", {"-c", path});
  if (!child.ok()) return child.err;
  child_ = child.value;
  drain_ = std::thread([this, c = child_] {
    char buf[4096];
    long n;
    while ((n = c->readOutput(buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> l(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  });
  addr_ = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port)).value;
  if (!waitListening(addr_)) return Error::make("trojan is not listening on " + addr_.toString() + ": " + output());
  return {};
}

TrojanServer::~TrojanServer() {
  if (!child_) return;
  child_->kill();
  child_->wait();
  drain_.join();
}

std::string TrojanServer::output() const {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

}  // namespace qx::engine::testing
