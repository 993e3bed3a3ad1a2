// Loopback fixtures for the kq1 tests: echo servers (the relay's targets) and
// a scripted relay whose every answer the test chooses.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kq1/chan.h"
#include "kq1/endpoint.h"
#include "kq1/responder.h"
#include "kq1/transport.h"
#include "platform/net.h"

namespace qx::kq1::testing {

// A TCP server on 127.0.0.1 that echoes every byte on every connection.
class TcpEcho {
 public:
  TcpEcho() {
    auto l = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
    listener_ = std::move(l.value);
    addr_ = listener_.localAddr().value.toString();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = net::tcpAccept(listener_);
        if (!c.ok() || stop_) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(std::move(c.value));
        net::Socket* s = &conns_.back();
        workers_.emplace_back([s] {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = s->recvSome(buf.data(), buf.size());
            if (!n.ok() || n.value == 0) break;
            if (s->sendAll(buf.data(), n.value)) break;
          }
          s->shutdownWrite();
        });
      }
    });
  }
  ~TcpEcho() {
    stop_ = true;
    listener_.shutdownBoth();
    accept_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c.shutdownBoth();
    for (auto& w : workers_) w.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  net::Socket listener_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::list<net::Socket> conns_;
  std::vector<std::thread> workers_;
};

// The byte at offset i of every TcpSource stream.
inline uint8_t sourceByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// A TCP server on 127.0.0.1 that sends n pattern bytes (sourceByte) on every
// connection as fast as the connection takes them, then closes it.
class TcpSource {
 public:
  explicit TcpSource(uint64_t n) : n_(n) {
    listener_ = std::move(net::tcpListen(net::Addr::parse("127.0.0.1:0").value).value);
    addr_ = listener_.localAddr().value.toString();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = net::tcpAccept(listener_);
        if (!c.ok() || stop_) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(std::move(c.value));
        net::Socket* s = &conns_.back();
        workers_.emplace_back([this, s] {
          std::vector<uint8_t> buf(64 * 1024);
          for (uint64_t off = 0; off < n_;) {
            size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), n_ - off));
            for (size_t k = 0; k < len; ++k) buf[k] = sourceByte(off + k);
            if (s->sendAll(buf.data(), len)) break;
            off += len;
          }
          s->shutdownWrite();
        });
      }
    });
  }
  ~TcpSource() {
    stop_ = true;
    listener_.shutdownBoth();
    accept_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c.shutdownBoth();
    for (auto& w : workers_) w.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  const uint64_t n_;
  net::Socket listener_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::list<net::Socket> conns_;
  std::vector<std::thread> workers_;
};

// Checks a received stream against the TcpSource pattern as it arrives.
struct SourceCheck {
  uint64_t got = 0;
  uint64_t firstBad = UINT64_MAX;  // offset of the first wrong byte
  void add(const uint8_t* p, size_t n) {
    for (size_t k = 0; k < n && firstBad == UINT64_MAX; ++k)
      if (p[k] != sourceByte(got + k)) firstBad = got + k;
    got += n;
  }
};

// A UDP server on 127.0.0.1 that sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    sock_ = std::move(net::udpBind(net::Addr::parse("127.0.0.1:0").value).value);
    addr_ = sock_.localAddr().value.toString();
    t_ = std::thread([this] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        net::Addr from;
        auto n = sock_.recvFrom(buf.data(), buf.size(), &from);
        if (!n.ok() || !from.valid()) return;
        // An echo that cannot be sent is lost, as on any path; the test
        // sees it missing.
        (void)sock_.sendTo(buf.data(), n.value, from);
      }
    });
  }
  ~UdpEcho() {
    sock_.shutdownBoth();
    t_.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  net::Socket sock_;
  std::string addr_;
  std::thread t_;
};

// A relay over UDP whose replies the test makes by hand: it answers the
// handshake with the real responder and then shows every message the client
// sends. The test talks to one session: the newest, or the one the client
// last sent a frame on. A client whose first answer came late asks again and
// may then keep the first session, so every session made stays open.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(Bytes psk) : psk_(std::move(psk)) {
    sock_ = std::move(net::udpBind(net::Addr::parse("127.0.0.1:0").value).value);
    addr_ = sock_.localAddr().value.toString();
    t_ = std::thread([this] { loop(); });
  }
  ~ScriptedRelay() {
    sock_.shutdownBoth();
    t_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, ep] : sessions_) ep->Close();
  }
  const std::string& addr() const { return addr_; }

  struct Msg {
    bool reliable = false;
    Bytes data;
  };
  // The next message from the client, or nothing within the limit.
  std::optional<Msg> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Msg m;
    if (msgs_.popFor(limit, &m) != Chan<Msg>::Status::Item) return std::nullopt;
    return m;
  }
  // The next message that is not a keepalive ping.
  std::optional<Msg> nextNonPing(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      auto m = next(limit);
      if (!m || !(m->data.size() == 1 && m->data[0] == 0)) return m;
    }
  }
  std::shared_ptr<Endpoint> ep() {
    std::lock_guard<std::mutex> l(mu_);
    return ep_;
  }
  Error sendReliable(const Bytes& b) {
    for (;;) {
      auto e = ep()->SendReliable(b);
      if (!errorIs(e, ErrWindowFull)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Error sendDatagram(const Bytes& b) { return ep()->Send(b); }
  // When set, datagram pings are answered with this payload (empty: not at all).
  void answerPingsWith(Bytes pong) {
    std::lock_guard<std::mutex> l(mu_);
    pong_ = std::move(pong);
  }
  int pings() const { return pings_; }

 private:
  void loop() {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      net::Addr from;
      auto n = sock_.recvFrom(buf.data(), buf.size(), &from);
      if (!n.ok() || !from.valid()) return;
      ByteView raw(buf.data(), n.value);
      auto h = parseHeader(raw);
      if (!h.ok()) continue;
      if (h.value.typ == kTypeHSReq) {
        auto a = respondHandshake(psk_, raw, nullptr);
        if (!a.ok()) continue;
        if (a.value.authentic) {
          EndpointConfig cfg;
          cfg.session = a.value.session;
          cfg.c2s = a.value.keys.c2s;
          cfg.s2c = a.value.keys.s2c;
          cfg.client = false;
          cfg.write = [this, from](ByteView f) { return sock_.sendTo(f.data(), f.size(), from); };
          cfg.onData = [this](bool rel, Bytes p) { onData(rel, std::move(p)); };
          auto ep = newEndpoint(std::move(cfg));
          std::lock_guard<std::mutex> l(mu_);
          auto& slot = sessions_[cfg.session];
          if (slot) slot->Close();
          slot = ep;
          ep_ = ep;
        }
        // A lost answer is asked for again by the client.
        (void)sock_.sendTo(a.value.response.data(), a.value.response.size(), from);
        continue;
      }
      std::shared_ptr<Endpoint> e;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = sessions_.find(h.value.session);
        if (it == sessions_.end()) continue;
        e = it->second;
      }
      auto f = openFrame(e->recvKey(), raw);
      if (!f.ok() || f.value.session != e->session()) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        ep_ = e;
      }
      e->handleFrame(f.value, systemClock().now());
    }
  }
  void onData(bool rel, Bytes p) {
    if (!rel && p.size() == 1 && p[0] == 0) {
      ++pings_;
      Bytes pong;
      {
        std::lock_guard<std::mutex> l(mu_);
        pong = pong_;
      }
      // A pong that cannot be sent is a lost one, which the client's
      // keepalive tolerates or the test expects.
      if (!pong.empty()) (void)ep()->Send(pong);
    }
    msgs_.tryPush(Msg{rel, std::move(p)});
  }

  Bytes psk_;
  net::Socket sock_;
  std::string addr_;
  std::thread t_;
  std::mutex mu_;
  std::shared_ptr<Endpoint> ep_;
  std::map<uint32_t, std::shared_ptr<Endpoint>> sessions_;
  Bytes pong_{0};
  std::atomic<int> pings_{0};
  Chan<Msg> msgs_{1 << 16};
};

inline Bytes bytesOfText(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace qx::kq1::testing
