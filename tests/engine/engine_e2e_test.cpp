// The engine end to end on loopback: real clients (curl and raw sockets)
// through the mixed inbound, the direct exit to a local origin server, and
// the control API telling what flows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "common/http_client.h"
#include "engine_fixture.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test its own engine, origin server and directory. Members are destroyed in reverse
// order, so the engine goes before the origin it may still be connected to.
class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qx::testing::tempDir();
    eng_ = startEngine(testDocument(origin_.port(), dir_ + "/core.log"));
    ASSERT_NE(eng_, nullptr);
  }
  std::string log() { return qx::testing::readFile(eng_->logPath); }
  // The live connection whose destination port is port, or null.
  static Json findConn(const Json& conns, int port, const std::string& network = "tcp") {
    // The API gives ports as text, hence to_string. The first match wins, so a test should have
    // only one connection per port and network when it calls this.
    for (const auto& c : conns["connections"])
      if (c["metadata"]["destinationPort"] == std::to_string(port) && c["metadata"]["network"] == network) return c;
    return nullptr;
  }

  Origin origin_;
  std::string dir_;
  std::unique_ptr<Running> eng_;
};

TEST_F(EngineE2E, CurlThroughEveryProxyMode) {
  // The text the engine gives for the rule that matched. Finding it in the log shows that this
  // rule picked the exit and not the final default.
  const std::string originRule = "network=tcp port=[" + std::to_string(origin_.port()) + "] => route(direct)";
  // With "socks5h" and "socks4a" curl leaves the name to the proxy, while "socks5" and "socks4"
  // hand over an address. Through an HTTP proxy curl sends an http URL as a plain request, and -p
  // makes it open a CONNECT tunnel instead.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"socks5h by name", {"-x", eng_->proxy("socks5h"), "http://localhost:" + std::to_string(origin_.port()) + "/"}},
      {"socks5 by address", {"-x", eng_->proxy("socks5"), origin_.url("/")}},
      {"socks4", {"-x", eng_->proxy("socks4"), origin_.url("/")}},
      {"socks4a by name", {"-x", eng_->proxy("socks4a"), "http://localhost:" + std::to_string(origin_.port()) + "/"}},
      {"http proxy, plain request", {"-x", eng_->proxy("http"), origin_.url("/")}},
      {"http proxy, CONNECT tunnel", {"-p", "-x", eng_->proxy("http"), origin_.url("/")}},
  };
  for (const auto& c : cases) {
    // -sS hides the progress meter but keeps error messages, so the output of a good run is the
    // body alone and can be compared exactly.
    std::vector<std::string> args = {"-sS", "--max-time", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qx::testing::runProgram("curl", args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
    EXPECT_EQ(r.output, "hello from origin") << c.name;
  }
  std::string text = log();
  EXPECT_NE(text.find("DEBUG inbound/mixed[mixed-in]: tcp 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("via outbound/direct[direct] (" + originRule + ")"), std::string::npos) << text;
}

TEST_F(EngineE2E, LargeTransferArrivesIntact) {
  const std::string out = dir_ + "/big";
  for (auto mode : {"socks5h", "http"}) {
    auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "30", "-o", out, "-x", eng_->proxy(mode),
                                              origin_.url("/big")});
    ASSERT_EQ(r.status, 0) << mode << ": " << r.output;
    EXPECT_TRUE(qx::testing::readFile(out) == Origin::bigBody()) << mode << ": body differs";
  }
  auto conns = apiGet(eng_->apiURL("/connections"));
  ASSERT_EQ(conns.status, 200);
  EXPECT_GE(conns.body["downloadTotal"].get<uint64_t>(), 2 * Origin::kBigSize) << "totals count finished connections";
}

TEST_F(EngineE2E, ConnectionsListALiveTransferTruthfully) {
  auto s = dial(eng_->mixed);
  ASSERT_EQ(socks5Request(s, 1, "localhost", static_cast<uint16_t>(origin_.port())), 0);
  const std::string req = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_FALSE(s.sendAll(req.data(), req.size()));
  char buf[4096];
  // The first bytes of the reply show that the request went through, so the upload counter can be
  // compared with an exact size below.
  ASSERT_TRUE(s.recvSome(buf, sizeof buf).ok());
  auto local = s.localAddr().value;

  auto first = apiGet(eng_->apiURL("/connections"));
  ASSERT_EQ(first.status, 200) << first.text;
  Json c = findConn(first.body, origin_.port());
  ASSERT_FALSE(c.is_null()) << first.text;
  EXPECT_EQ(c["chains"], Json::array({"direct"}));
  EXPECT_EQ(c["rule"], "network=tcp port=[" + std::to_string(origin_.port()) + "] => route(direct)");
  EXPECT_EQ(c["metadata"]["host"], "localhost");
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1") << "the address actually reached";
  EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
  // The source port ties the entry to this very socket.
  EXPECT_EQ(c["metadata"]["sourcePort"], std::to_string(local.port()));
  // Only relayed bytes count: the SOCKS handshake sent before the request is not part of the
  // figure.
  EXPECT_EQ(c["upload"], req.size());
  EXPECT_TRUE(c["start"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  const uint64_t down1 = c["download"];
  EXPECT_GT(down1, 0u);

  // Each read takes whatever has arrived, so twenty of them let the slow reply move on before the
  // counter is looked at again.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.recvSome(buf, sizeof buf).ok());
  auto second = apiGet(eng_->apiURL("/connections"));
  Json c2 = findConn(second.body, origin_.port());
  ASSERT_FALSE(c2.is_null());
  // The same id shows that this is still the first connection and not a new one to the same port.
  EXPECT_EQ(c2["id"], c["id"]);
  EXPECT_GT(c2["download"].get<uint64_t>(), down1) << "the counter grows while data flows";

  s.close();
  bool gone = false;
  // The engine notices the closed socket in its own time, so the list is polled, up to 100 times
  // with 20 ms between, before the test gives up.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = findConn(apiGet(eng_->apiURL("/connections")).body, origin_.port()).is_null();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "a closed connection leaves the list";
}

TEST_F(EngineE2E, DelayTestsThroughExits) {
  // A server that accepts (in the backlog) but never answers.
  auto silent = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(silent.ok());
  const std::string silentURL = "http://127.0.0.1:" + std::to_string(silent.value.localAddr().value.port()) + "/";
  const std::string deadURL = "http://127.0.0.1:" + std::to_string(deadPort()) + "/generate_204";
  // The status is that of the API's answer and not of the tested page: a page that is a 404 still
  // gives 200, because the exit worked. A failed connection gives 503, no answer in time 504, an
  // unknown tag 404 and bad parameters 400.
  struct Case {
    std::string name, tag, timeout, url;
    long status;
    std::string inMessage;
  } cases[] = {
      {"direct to the origin", "direct", "2000", origin_.url("/"), 200, ""},
      {"a 404 page is still a reply", "direct", "2000", origin_.url("/missing"), 200, ""},
      {"dead address", "direct", "2000", deadURL, 503, "refused"},
      {"silent server", "direct", "300", silentURL, 504, "timed out"},
      {"unknown tag", "nope", "2000", origin_.url("/"), 404, "\"nope\""},
      {"socks server down", "kq1-ep", "2000", origin_.url("/"), 503, "outbound/socks[kq1-ep]: connect to server"},
      {"hysteria2 server down", "hy2-ep", "2000", origin_.url("/"), 503,
       "outbound/hysteria2[hy2-ep]: the server 127.0.0.1:9 refused the connection"},
      {"bad timeout", "direct", "soon", origin_.url("/"), 400, "timeout"},
      {"https url", "direct", "2000", "https://127.0.0.1/", 400, "bad url"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // The target is escaped so that its own punctuation cannot be taken for part of the API's
    // query.
    auto r = apiGet(eng_->apiURL("/proxies/" + c.tag + "/delay?timeout=" + c.timeout + "&url=" + queryEscape(c.url)));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (c.status == 200) {
      // A loopback reply can take less than a millisecond, yet the delay must read at least 1.
      EXPECT_GE(r.body["delay"].get<int>(), 1) << c.name;
      EXPECT_LT(r.body["delay"].get<int>(), 2000) << c.name;
    } else {
      EXPECT_NE(r.body["message"].get<std::string>().find(c.inMessage), std::string::npos) << c.name << ": " << r.text;
    }
    if (c.status == 504) {
      // The silent case asks for 300 ms, so the bound of 2 s leaves room for a slow machine.
      EXPECT_LT(took, 2s) << "the timeout is honoured";
    }
  }
}

TEST_F(EngineE2E, VersionAndUnknownRoutes) {
  auto v = apiGet(eng_->apiURL("/version"));
  EXPECT_EQ(v.status, 200);
  EXPECT_TRUE(v.body["version"].is_string()) << v.text;
  auto missing = apiGet(eng_->apiURL("/nowhere"));
  EXPECT_EQ(missing.status, 404);
  // An unknown route also answers in JSON with a message, so a client can read this error the way
  // it reads a failed delay test.
  EXPECT_TRUE(missing.body["message"].is_string()) << missing.text;
}

TEST_F(EngineE2E, FailuresAnswerEachProtocolItsOwnWay) {
  const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
  const std::string deadName = "localhost:" + std::to_string(deadPort());
  struct Case {
    std::string name, send, wantPrefix;  // an empty prefix wants no reply at all
  } cases[] = {
      {"plain request to an unreachable origin: closed without a reply",
       "GET http://" + dead + "/generate_204 HTTP/1.0\r\nHost: x\r\n\r\n", ""},
      {"CONNECT to an unreachable origin", "CONNECT " + deadName + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 "},
      // An address is sniffed first (the sniff rule), so the client hears
      // "connected" before the dial; the failure then closes the connection.
      {"CONNECT to an unreachable address while sniffing", "CONNECT " + dead + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
      {"CONNECT refused by a rule", "CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 "},
      {"origin-form request to the proxy", "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"https in a plain request", "GET https://x.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT without a port", "CONNECT x.test HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    auto s = dial(eng_->mixed);
    ASSERT_FALSE(s.sendAll(c.send.data(), c.send.size()));
    std::string got = readAll(s);
    if (c.wantPrefix.empty()) EXPECT_EQ(got, "") << c.name;
    else EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << got;
  }

  struct SocksCase {
    std::string name;
    uint8_t cmd;
    std::string host;
    uint16_t port;
    int code;
  } socksCases[] = {
      {"refused", 1, "localhost", static_cast<uint16_t>(deadPort()), 5},
      {"refused after sniffing an address", 1, "127.0.0.1", static_cast<uint16_t>(deadPort()), 0},
      {"rejected by rule", 1, "blocked.test", 80, 2},
      {"socks server down", 1, "game.via-socks.test", 80, 5},
      {"hysteria2 server down", 1, "game.via-hy2.test", 80, 5},
      {"BIND", 2, "127.0.0.1", 80, 7},
  };
  for (const auto& c : socksCases) {
    auto s = dial(eng_->mixed);
    EXPECT_EQ(socks5Request(s, c.cmd, c.host, c.port), c.code) << c.name;
  }
  EXPECT_NE(log().find("outbound/hysteria2[hy2-ep]: the server 127.0.0.1:9 refused the connection"), std::string::npos)
      << log();

  auto s = dial(eng_->mixed);
  uint8_t authOnly[] = {5, 1, 2};
  ASSERT_FALSE(s.sendAll(authOnly, 3));
  EXPECT_EQ(readAll(s), std::string("\x05\xFF", 2)) << "no acceptable method";
}

// Clients that send their request right behind the handshake, without
// waiting for the proxy's answers, lose none of it.
TEST_F(EngineE2E, PipelinedClientsLoseNothing) {
  const uint16_t port = static_cast<uint16_t>(origin_.port());
  const std::string get = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  std::string socks5 =
      {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  std::string socks4 = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF), 127, 0, 0, 1, 'u', 0};
  struct Case {
    std::string name, send;
  } cases[] = {
      {"socks5", socks5 + get},
      {"socks4", socks4 + get},
      {"http CONNECT", "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n" + get},
      {"plain http with a body", "POST " + origin_.url("/echo") + " HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    auto s = dial(eng_->mixed);
    ASSERT_FALSE(s.sendAll(c.send.data(), c.send.size()));
    std::string got = readAll(s);
    const std::string want = c.name.starts_with("plain") ? "echo:body" : "hello from origin";
    EXPECT_NE(got.find(want), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(EngineE2E, UdpAssociateRelaysDatagrams) {
  auto echo = net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(echo.ok());
  auto echoAddr = echo.value.localAddr().value;
  ASSERT_FALSE(echo.value.setRecvTimeout(5s));
  std::thread echoer([&] {
    char buf[2048];
    for (int i = 0; i < 2; ++i) {
      net::Addr from;
      auto n = echo.value.recvFrom(buf, sizeof buf, &from);
      if (!n.ok()) return;
      (void)echo.value.sendTo(buf, n.value, from);  // a lost echo fails the client's read
    }
  });

  auto ctl = dial(eng_->mixed);
  net::Addr relay;
  ASSERT_EQ(socks5Request(ctl, 3, "0.0.0.0", 0, &relay), 0);
  ASSERT_TRUE(relay.valid());
  ASSERT_EQ(relay.ip(), "127.0.0.1");
  auto udp = net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(udp.ok());
  ASSERT_FALSE(udp.value.setRecvTimeout(5s));

  for (const std::string payload : {"ping", "second datagram"}) {
    std::string dgram = {0, 0, 0, 1, 127, 0, 0, 1};
    dgram += static_cast<char>(echoAddr.port() >> 8);
    dgram += static_cast<char>(echoAddr.port() & 0xFF);
    dgram += payload;
    ASSERT_FALSE(udp.value.sendTo(dgram.data(), dgram.size(), relay));
    char buf[2048];
    net::Addr from;
    auto n = udp.value.recvFrom(buf, sizeof buf, &from);
    ASSERT_TRUE(n.ok()) << n.err.message();
    ASSERT_GE(n.value, 10u);
    EXPECT_EQ(std::string(buf, 10), dgram.substr(0, 10)) << "the reply names the echo server";
    EXPECT_EQ(std::string(buf + 10, n.value - 10), payload);
  }
  echoer.join();

  auto conns = apiGet(eng_->apiURL("/connections"));
  Json c = findConn(conns.body, echoAddr.port(), "udp");
  ASSERT_FALSE(c.is_null()) << conns.text;
  EXPECT_EQ(c["chains"], Json::array({"direct"}));
  EXPECT_EQ(c["rule"], "final");
  EXPECT_EQ(c["upload"], 4 + 15);
  EXPECT_EQ(c["download"], 4 + 15);

  ctl.close();  // the association ends with its TCP connection
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    gone = findConn(apiGet(eng_->apiURL("/connections")).body, echoAddr.port(), "udp").is_null();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(EngineE2E, GarbageNeverBreaksTheInbound) {
  std::mt19937 rng(7);
  std::vector<std::string> inputs = {
      std::string("\x05", 1),                                       // greeting cut short
      std::string("\x05\x01\x00\x05\x01\x00\x09", 7),               // unknown address type
      std::string("\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", 10),  // empty name
      std::string("\x04\x01\x00\x50\x00\x00\x00\x01", 8),           // SOCKS4a without its name
      std::string("\x05\x00", 2),                                   // no methods
      "CONNECT",                                                    // head never finished
      "\r\n\r\n",
      std::string(70 * 1024, 'A'),  // a head too large
  };
  for (int i = 0; i < 40; ++i) {
    std::string junk(rng() % 300 + 1, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    inputs.push_back(junk);
  }
  for (const auto& in : inputs) {
    auto s = dial(eng_->mixed);
    EXPECT_FALSE(s.sendAll(in.data(), in.size()));
    s.shutdownWrite();
    readAll(s);
  }
  auto big = dial(eng_->mixed);
  std::string huge(70 * 1024, 'A');
  (void)big.sendAll(huge.data(), huge.size());  // the inbound may answer and close before taking it all
  EXPECT_EQ(readAll(big).rfind("HTTP/1.1 431 ", 0), 0u);

  EXPECT_TRUE(eng_->inst->alive());
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng_->proxy("socks5h"), origin_.url("/")});
  EXPECT_EQ(r.output, "hello from origin") << "still serving after the garbage";
}

TEST_F(EngineE2E, CloseIsPromptAndEndsEverything) {
  auto relayed = dial(eng_->mixed);
  ASSERT_EQ(socks5Request(relayed, 1, "127.0.0.1", static_cast<uint16_t>(origin_.port())), 0);
  const std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(relayed.sendAll(req.data(), req.size()));
  char buf[1024];
  ASSERT_TRUE(relayed.recvSome(buf, sizeof buf).ok());
  auto assoc = dial(eng_->mixed);
  ASSERT_EQ(socks5Request(assoc, 3, "0.0.0.0", 0), 0);
  auto idle = dial(eng_->mixed);  // connected, never says a word
  uint8_t half[] = {5, 1};
  auto halfDone = dial(eng_->mixed);
  ASSERT_FALSE(halfDone.sendAll(half, 2));
  // A delay test waiting on a silent server while close() runs.
  auto silent = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  std::thread delay([&] {
    apiGet(eng_->apiURL("/proxies/direct/delay?timeout=20000&url=" +
                        queryEscape("http://127.0.0.1:" + std::to_string(silent.value.localAddr().value.port()) + "/")));
  });
  std::this_thread::sleep_for(100ms);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(eng_->inst->close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  delay.join();
  EXPECT_FALSE(eng_->inst->alive());
  for (auto* s : {&relayed, &assoc, &idle, &halfDone}) {
    EXPECT_FALSE(s->setRecvTimeout(2s));
    readAll(*s);  // drains what was in flight, then sees the end
    auto n = s->recvSome(buf, sizeof buf);
    EXPECT_TRUE(!n.ok() || n.value == 0) << "the engine let the connection go";
  }
  EXPECT_TRUE(net::tcpConnect(eng_->mixed, 1s).err) << "nothing listens any more";
  EXPECT_FALSE(eng_->inst->close()) << "closing again is harmless";
  EXPECT_TRUE(eng_->inst->start()) << "a closed instance does not start again";
}

TEST(EngineLifecycle, StartBindsEverythingOrFails) {
  // Holds the port for the whole test, so an engine told to listen there must fail to bind.
  auto taken = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(taken.ok());
  const int port = taken.value.localAddr().value.port();
  Origin origin;
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string want;
  } cases[] = {
      {"inbound port taken", [&](Json& d) { d["inbounds"][0]["listen_port"] = port; }, "inbound/mixed[mixed-in]"},
      {"controller port taken",
       [&](Json& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(port); },
       "control API: listen tcp 127.0.0.1:" + std::to_string(port)},
      {"log file cannot be opened", [&](Json& d) { d["log"]["output"] = "/nonexistent-dir/x/core.log"; }, "open log file"},
  };
  for (const auto& c : cases) {
    Json doc = testDocument(origin.port(), qx::testing::tempDir() + "/core.log");
    // A second inbound with a port chosen by the system, which has no fault of its own. It shows
    // whether a failure elsewhere also takes down a listener that may already be up.
    doc["inbounds"].push_back(Json{{"type", "mixed"}, {"tag", "second"}, {"listen", "127.0.0.1"}, {"listen_port", 0}});
    c.edit(doc);
    auto inst = Instance::create(marshalJSON(doc));
    // The document itself is valid in each case. The fault lies in the surroundings and is
    // reported by start.
    ASSERT_TRUE(inst.ok()) << c.name << ": " << inst.err.message();
    auto err = inst.value->start();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
    auto second = inst.value->inboundAddr("second");
    // There may be no address, if start failed before this inbound was bound. Only a reported
    // address can be probed.
    if (second) {
      EXPECT_TRUE(net::tcpConnect(*second, 1s).err) << c.name << ": a failed start leaves nothing listening";
    }
  }
}

TEST(EngineLifecycle, AliveUntilCancelled) {
  Origin origin;
  auto eng = startEngine(testDocument(origin.port(), qx::testing::tempDir() + "/core.log"));
  ASSERT_NE(eng, nullptr);
  EXPECT_TRUE(eng->inst->alive());
  EXPECT_TRUE(eng->inst->start()) << "starting twice is refused";
  // cancel only has to end the run, which alive then shows. close is a separate step that must
  // still succeed afterwards.
  eng->inst->cancel();
  EXPECT_FALSE(eng->inst->alive());
  EXPECT_FALSE(eng->inst->close());
}

// A listener that breaks under the engine (here: its socket shut down behind
// its back) is a fatal fault: the run context ends and alive() says so.
TEST(EngineLifecycle, ABrokenListenerEndsTheRun) {
  Origin origin;
  auto eng = startEngine(testDocument(origin.port(), qx::testing::tempDir() + "/core.log"));
  ASSERT_NE(eng, nullptr);
  int victim = -1;
  // The engine runs in this process, so its listener is among the process's own descriptors. The
  // search skips the three standard streams and takes the listening IPv4 socket on the mixed
  // inbound's port. SO_ACCEPTCONN is checked because an accepted connection has the same local
  // port as its listener.
  for (int fd = 3; fd < 4096 && victim < 0; ++fd) {
    sockaddr_storage ss{};
    // Set again for each descriptor, because getsockname overwrites it with the size of the
    // address it found.
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == eng->mixed.port()) victim = fd;
  }
  ASSERT_GE(victim, 0) << "the mixed inbound's socket was not found";
  // The shutdown that follows leaves the descriptor open. Closing it here would free its number
  // for reuse, and the engine could then act on an unrelated file or socket.
  ASSERT_TRUE(eng->inst->alive());
  ::shutdown(victim, SHUT_RDWR);
  bool dead = false;
  // The wait allows about 10 s, because the engine tries accept repeatedly before it gives up, as
  // the log line below says.
  for (int i = 0; i < 500 && !dead; ++i) {
    dead = !eng->inst->alive();
    if (!dead) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dead);
  EXPECT_NE(qx::testing::readFile(eng->logPath).find("accept keeps failing, giving up"), std::string::npos);
  EXPECT_FALSE(eng->inst->close());
}

TEST(EngineLog, WritesAtTheConfiguredLevelAndWarnsTheHost) {
  Origin origin;
  const std::string path = qx::testing::tempDir() + "/core.log";
  Json doc = testDocument(origin.port(), path, "warn");
  doc["route"]["rules"].push_back(Json{{"port_range", {"5:3"}}, {"outbound", "direct"}});
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng->proxy("socks5"), origin.url("/")});
  EXPECT_EQ(r.output, "hello from origin");
  EXPECT_FALSE(eng->inst->close());
  std::string text = qx::testing::readFile(path);
  EXPECT_NE(text.find(" WARN route.rules[5]: port_range \"5:3\" is reversed and matches nothing"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(" INFO "), std::string::npos) << "info lines stay out at level warn: " << text;
  EXPECT_EQ(text.find(" DEBUG "), std::string::npos);
  std::lock_guard<std::mutex> l(*eng->warnMu);
  ASSERT_FALSE(eng->warnings.empty());
  EXPECT_NE(eng->warnings[0].find("5:3"), std::string::npos);
}

TEST(EngineDirectInbound, ForwardsToItsFixedDestination) {
  Origin origin;
  Json doc = testDocument(origin.port(), qx::testing::tempDir() + "/core.log");
  // This inbound speaks no proxy protocol: what connects to it is passed to the override address
  // and port. Listening on port 0 lets the system choose, so the real address is asked for with
  // inboundAddr after the start.
  doc["inbounds"].push_back(Json{{"type", "direct"},
                                 {"tag", "fwd"},
                                 {"network", "tcp"},
                                 {"listen", "127.0.0.1"},
                                 {"listen_port", 0},
                                 {"override_address", "127.0.0.1"},
                                 {"override_port", origin.port()}});
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  auto at = eng->inst->inboundAddr("fwd");
  ASSERT_TRUE(at);
  // curl gets no -x here and talks to the inbound as if it were the origin itself.
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "http://" + at->toString() + "/"});
  EXPECT_EQ(r.output, "hello from origin");
}

}  // namespace
}  // namespace qx::engine::testing

namespace qx::engine::testing {
namespace {

TEST(EngineControlAPI, ASecretGuardsEveryRoute) {
  Origin origin;
  Json doc = testDocument(origin.port(), qx::testing::tempDir() + "/core.log");
  doc["experimental"]["clash_api"]["secret"] = "s3cret";
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  // apiGet is called without the secret, so both routes must refuse. The request below is built by
  // hand to carry the Authorization header, and as it asks for the same /version URL, the header
  // alone makes the difference between 401 and 200.
  EXPECT_EQ(apiGet(eng->apiURL("/version")).status, 401);
  EXPECT_EQ(apiGet(eng->apiURL("/connections")).status, 401);
  qx::HttpRequest req;
  req.url = eng->apiURL("/version");
  req.headers = {{"Authorization", "Bearer s3cret"}};
  auto ok = qx::httpDo(req);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.response.status, 200);
}

}  // namespace
}  // namespace qx::engine::testing
