#include "engine_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/http_client.h"
#include "support/test_support.h"

namespace qx::engine::testing {

std::string Origin::bigBody() {
  std::string s(kBigSize, '\0');
  // The letters step by 7 and shift by one more every 4096 bytes, so swapping two neighbouring 4
  // KiB blocks changes the body: i=1 gives 'h', and i=4096 gives 'v' where the step alone would
  // give 'u'.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

Origin::Origin() : srv_(std::make_unique<httplib::Server>()) {
  srv_->Get("/",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("hello from origin", "text/plain"); });
  srv_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("echo:" + req.body, "text/plain");
  });
  static const std::string big = bigBody();
  srv_->Get("/big",
            [](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  srv_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      if (stopping_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string chunk(1024, 'z');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Origin::~Origin() {
  // Set before stop(): a /slow response would otherwise keep producing chunks, and join() would
  // wait for it.
  stopping_.store(true);
  srv_->stop();
  thread_.join();
}

Json testDocument(int originPort, const std::string& logPath, const std::string& level) {
  Json doc = Json::parse(R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "socks", "tag": "kq1-ep", "server": "127.0.0.1", "server_port": 9},
      {"type": "hysteria2", "tag": "hy2-ep", "server": "127.0.0.1", "server_port": 9}
    ],
    "route": {
      "rules": [
        {"action": "sniff"},
        {"domain": ["blocked.test"], "action": "reject"},
        {"domain_suffix": ["via-socks.test"], "outbound": "kq1-ep"},
        {"domain_suffix": ["via-hy2.test"], "outbound": "hy2-ep"}
      ],
      "final": "direct"
    },
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:0"}}
  })");
  doc["route"]["rules"].push_back(Json{{"network", "tcp"}, {"port", {originPort}}, {"outbound", "direct"}});
  doc["log"] = Json{{"level", level}, {"output", logPath}};
  return doc;
}

std::unique_ptr<Running> startEngine(const Json& doc) {
  auto r = std::make_unique<Running>();
  r->logPath = doc.contains("log") ? jsonStr(doc["log"], "output") : "";
  Hooks hooks;
  auto* warnings = &r->warnings;
  auto mu = r->warnMu;
  hooks.warn = [warnings, mu](const std::string& line) {
    std::lock_guard<std::mutex> l(*mu);
    warnings->push_back(line);
  };
  auto inst = Instance::create(marshalJSON(doc), defaultRegistry(), hooks);
  EXPECT_TRUE(inst.ok()) << inst.err.message();
  // ASSERT needs a void function, so EXPECT records the failure and the caller gets null.
  if (!inst.ok()) return nullptr;
  r->inst = std::move(inst.value);
  auto err = r->inst->start();
  EXPECT_FALSE(err) << err.message();
  if (err) return nullptr;
  // Asked only after start(), because the document requests port 0 and the real port is known once
  // bound.
  if (auto a = r->inst->inboundAddr("mixed-in")) r->mixed = *a;
  if (auto a = r->inst->controllerAddr()) r->api = *a;
  return r;
}

ApiReply apiGet(const std::string& url) {
  ApiReply r;
  auto res = qx::httpGet(url, std::chrono::seconds(10));
  if (!res.ok()) {
    r.text = res.err.message();
    return r;
  }
  r.status = res.response.status;
  r.text = res.response.body;
  // An answer that is not JSON leaves body unset, while status and text still hold what came.
  auto j = parseJSON(r.text);
  if (j.ok()) r.body = j.value;
  return r;
}

std::string queryEscape(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  // unsigned char keeps bytes above 127 non-negative for isalnum and for the table index. '/' is
  // 0x2F and becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

net::Socket dial(const net::Addr& addr) {
  auto s = net::tcpConnect(addr, std::chrono::seconds(5));
  EXPECT_TRUE(s.ok()) << s.err.message();
  if (!s.ok()) return {};
  EXPECT_FALSE(s.value.setRecvTimeout(std::chrono::seconds(5)));
  return std::move(s.value);
}

std::string readAll(net::Socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.recvSome(buf, sizeof buf);
    if (!n.ok() || n.value == 0) return out;
    out.append(buf, n.value);
  }
}

int socks5Request(net::Socket& s, uint8_t cmd, const std::string& host, uint16_t port, net::Addr* bound) {
  uint8_t hello[] = {5, 1, 0};
  if (s.sendAll(hello, 3)) return -1;
  uint8_t choice[2];
  if (s.recvExact(choice, 2) || choice[1] != 0) return -1;
  std::string req = {5, static_cast<char>(cmd), 0};
  auto ip = net::Addr::fromIP(host, port);
  // An IPv4 literal goes as address type 1 with four bytes. Anything else, an IPv6 literal
  // included, goes as a type 3 name, whose single length byte limits host to 255 bytes.
  if (ip.ok() && !ip.value.isV6()) {
    req += '\x01';
    for (auto b : ip.value.ipBytes()) req += static_cast<char>(b);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (s.sendAll(req.data(), req.size())) return -1;
  uint8_t rep[4];
  if (s.recvExact(rep, 4)) return -1;
  size_t alen = rep[3] == 4 ? 16 : 4;
  uint8_t rest[18];
  if (s.recvExact(rest, alen + 2)) return -1;
  if (bound) *bound = net::Addr::fromBytes(rest, alen, static_cast<uint16_t>(rest[alen] << 8 | rest[alen + 1]));
  return rep[1];
}

int deadPort() {
  // Port 0 lets the system pick. The listener closes when l leaves scope, and nothing reserves the
  // port after that.
  auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  EXPECT_TRUE(l.ok());
  return l.value.localAddr().value.port();
}

}  // namespace qx::engine::testing
