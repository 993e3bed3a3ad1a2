// The tun inbound with real traffic: the engine runs in a private "home"
// namespace with auto_route, its adapter takes home's traffic, and real
// clients (curl, wget, dig, a UDP client) reach real servers in the
// "internet" namespace through it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "common/json.h"
#include "engine/netns/netns_lab.h"
#include "engine/tun/packet.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;
using qx::testing::binPath;
using qx::testing::freePort;
using qx::testing::Proc;
using qx::testing::readFile;
using qx::testing::tempDir;
using qx::testing::writeFile;

// The first test also spells this name out in the log line it looks for, so a change here has to
// be made there too. Linux allows at most 15 characters for an interface name.
constexpr const char* kTunName = "qxga";
// 67108864 bytes. At the 200k rate limit used below a download of this size takes over five
// minutes, so the flow is still open while a test polls the control API.
constexpr size_t kBigSize = 64u << 20;

// Keeps the last n bytes for failure messages. The size check keeps the subtraction from wrapping
// around on a short string, which is returned whole.
std::string tail(const std::string& s, size_t n = 6000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// sha256sum prints 64 hex digits and then the file name. Cutting at 64 lets equal files under
// different paths compare equal.
std::string sha256Of(const std::string& path) {
  auto r = qx::testing::runProgram("sha256sum", {path}, {}, 60s);
  return r.output.substr(0, 64);
}

class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp with lab still null. TearDown runs all the same, so it has to cope
    // with a fixture that was never filled.
    if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab = std::make_unique<NetnsLab>();
    ASSERT_EQ(lab->error(), "");
    // Taken before any engine runs. The tests compare the whole text with it, so one rule or route
    // left behind is enough to fail them.
    before = lab->homeRouting();
    apiPort = freePort();
  }
  void TearDown() override {
    // The engine ends first, while its namespace and its servers still exist, then the servers go,
    // then the lab. The directory is last because the engine's log and the served files are in it.
    stopEngine();
    servers.clear();
    lab.reset();
    // With an error code remove_all reports a failure there and does not throw, so a file that
    // cannot be deleted does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A server process in the internet namespace, started once it says it listens.
  void serve(const std::vector<std::string>& cmd, const std::string& ready) {
    auto p = lab->startInInternet(cmd);
    // A failed ASSERT leaves only this helper, not its callers. That is why each test checks
    // HasFatalFailure after startPeers.
    ASSERT_TRUE(p->waitFor(ready, 15s)) << p->output();
    // Servers are kept in the order they started. The SOCKS test relies on this when it reads the
    // output of the last one.
    servers.push_back(std::move(p));
  }
  void startPeers() {
    std::filesystem::create_directories(dir + "/www");
    writeFile(dir + "/www/small.txt", "small file through the adapter\n");
    // Random bytes make the digest check meaningful: a block that was lost, repeated or swapped on
    // the way would change the sum, while in a file of zeros a swap would go unseen.
    auto r = qx::testing::runProgram("sh", {"-c", "head -c " + std::to_string(kBigSize) + " /dev/urandom > '" + dir +
                                                      "/www/big.bin'"});
    ASSERT_EQ(r.status, 0) << r.output;
    httpPort = freePort();
    echoPort = freePort();
    dnsPort = freePort();
    // The -u switch turns off Python's output buffering. Without it the line that serve waits for
    // could stay in the buffer of a pipe until the wait runs out.
    serve({"python3", "-u", "-m", "http.server", "--bind", NetnsLab::kServer, std::to_string(httpPort), "--directory",
           dir + "/www"},
          "Serving HTTP");
    // The same port as the IPv4 server, which is no clash because the two bind different
    // addresses.
    serve({"python3", "-u", "-m", "http.server", "--bind", NetnsLab::kServer6, std::to_string(httpPort), "--directory",
           dir + "/www"},
          "Serving HTTP");
    serve({"python3", "-u", peersScript(), "udp-echo", NetnsLab::kServer, std::to_string(echoPort)}, "listening");
    // Knows a single name, which it maps to the web server's address. The first test asks for
    // another name to see NXDOMAIN.
    serve({"python3", "-u", peersScript(), "dns", NetnsLab::kInfra, std::to_string(dnsPort),
           "files.example.test=" + std::string(NetnsLab::kServer)},
          "listening");
  }

  Json document(const Json& rules, const Json& extraOutbounds = Json::array()) {
    Json outbounds = Json::array({{{"type", "direct"}, {"tag", "direct"}}});
    for (const auto& o : extraOutbounds) outbounds.push_back(o);
    return Json{
        {"log", {{"level", "debug"}, {"output", dir + "/engine.log"}}},
        {"dns",
         {{"servers",
           Json::array({{{"tag", "dns-inet"}, {"type", "udp"}, {"server", NetnsLab::kInfra}, {"server_port", dnsPort}}})},
          {"final", "dns-inet"}}},
        {"inbounds", Json::array({{{"type", "tun"},
                                   {"tag", "ga-tun"},
                                   {"interface_name", kTunName},
                                   {"address", {"172.19.0.1/30", "fdfe:19::1/126"}},
                                   {"mtu", 1400},
                                   {"auto_route", true},
                                   {"strict_route", false},
                                   {"stack", "system"}}})},
        {"outbounds", outbounds},
        {"route", {{"rules", rules}, {"final", "direct"}, {"auto_detect_interface", true}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}},
    };
  }

  // Can be called again with the same document once the previous engine is gone, as the kill test
  // does. If "ready" does not come within 20 seconds, the failure message carries both the process
  // output and the log.
  void startEngine(const Json& doc) {
    writeFile(dir + "/doc.json", doc.dump());
    engine = lab->startInHome({binPath("qx_engine_runner"), dir + "/doc.json"});
    ASSERT_TRUE(engine->waitFor("ready", 20s)) << engine->output() << readFile(dir + "/engine.log");
  }
  // The orderly end: SIGTERM, the instance closes, the process exits 0.
  void stopEngine() {
    // Makes a second call harmless: tests stop the engine themselves and TearDown calls this
    // again.
    if (!engine) return;
    ::kill(engine->pid(), SIGTERM);
    // EXPECT and not ASSERT, so the handle is still released below after a bad exit status.
    EXPECT_EQ(engine->waitExit(20s), 0) << engine->output();
    engine.reset();
  }

  Json connections() {
    auto r = lab->inHome({"curl", "-s", "--max-time", "5",
                          "http://127.0.0.1:" + std::to_string(apiPort) + "/connections"});
    auto j = parseJSON(r.output);
    return j.ok() ? j.value : Json();
  }
  // Waits until the control API lists a connection matching pred.
  Json waitConnection(const std::function<bool(const Json&)>& pred) {
    for (int i = 0; i < 100; ++i) {
      Json c = connections();
      if (c.is_object())
        for (const auto& conn : c["connections"])
          if (pred(conn)) return conn;
      std::this_thread::sleep_for(100ms);
    }
    return Json();
  }

  // For the IPv4 server only. The IPv6 request builds its own URL, since an IPv6 address needs
  // square brackets there.
  std::string url(const std::string& path) const {
    return "http://" + std::string(NetnsLab::kServer) + ":" + std::to_string(httpPort) + path;
  }

  // Declared ahead of the process handles. Members are destroyed in reverse order, so the
  // processes would go before the lab even without TearDown.
  std::unique_ptr<NetnsLab> lab;
  std::string dir = tempDir();
  std::string before;
  int apiPort = 0, httpPort = 0, echoPort = 0, dnsPort = 0;
  std::vector<std::unique_ptr<Proc>> servers;
  std::unique_ptr<Proc> engine;
};

// The sniff rule comes first because the next one matches on the protocol that sniffing finds. The
// SOCKS test copies this list and appends to it, which keeps both rules in front.
const Json kSniffAndDns = Json::array({{{"action", "sniff"}}, {{"protocol", "dns"}, {"action", "hijack-dns"}}});

TEST_F(TunNetns, CarriesTcpUdpAndDnsOfTheMachine) {
  startPeers();
  ASSERT_FALSE(HasFatalFailure());
  startEngine(document(kSniffAndDns));
  EXPECT_NE(lab->homeRouting(), before) << "the capture is in place while the engine runs";

  // 64 MiB over TCP: adapter -> engine -> direct, byte for byte.
  auto got = lab->inHome({"curl", "-s", "-S", "--max-time", "120", "-o", dir + "/got.bin", url("/big.bin")}, 150s);
  ASSERT_EQ(got.status, 0) << got.output << readFile(dir + "/engine.log").substr(0, 4000);
  EXPECT_EQ(std::filesystem::file_size(dir + "/got.bin"), kBigSize);
  EXPECT_EQ(sha256Of(dir + "/got.bin"), sha256Of(dir + "/www/big.bin"));
  EXPECT_NE(readFile(dir + "/engine.log")
                .find("-> " + std::string(NetnsLab::kServer) + ":" + std::to_string(httpPort) +
                      " via outbound/direct[direct]"),
            std::string::npos)
      << "it went through the engine";

  // IPv6 through the adapter's IPv6 address.
  auto v6 = lab->inHome({"curl", "-s", "--max-time", "20",
                         "http://[" + std::string(NetnsLab::kServer6) + "]:" + std::to_string(httpPort) + "/small.txt"});
  EXPECT_EQ(v6.output, "small file through the adapter\n");

  // DNS to any server is answered through the hijack-dns rule by the engine's DNS server.
  auto dig = lab->inHome({"dig", "+short", "+time=3", "+tries=2", "@198.18.99.99", "files.example.test"});
  EXPECT_EQ(dig.output, std::string(NetnsLab::kServer) + "\n");
  auto nx = lab->inHome({"dig", "+time=3", "+tries=2", "@198.18.99.99", "nothing.example.test"});
  EXPECT_NE(nx.output.find("NXDOMAIN"), std::string::npos) << nx.output;

  // A game-like UDP stream: 200-byte messages at 50 Hz, every echo comes back.
  auto udp = lab->inHome({"python3", peersScript(), "udp-client", NetnsLab::kServer, std::to_string(echoPort), "100",
                          "50", "200"});
  EXPECT_EQ(udp.output, "sent 100 got 100\n");

  // The control API lists a running flow with the tun inbound and its chain.
  auto slow = lab->startInHome({"curl", "-s", "--limit-rate", "200k", "-o", "/dev/null", url("/big.bin")});
  Json conn = waitConnection([&](const Json& c) {
    return c["metadata"]["inbound"] == "ga-tun" && c["metadata"]["destinationPort"] == std::to_string(httpPort);
  });
  ASSERT_TRUE(conn.is_object()) << connections().dump() << slow->output() << tail(readFile(dir + "/engine.log"));
  EXPECT_EQ(conn["metadata"]["network"], "tcp");
  EXPECT_EQ(conn["metadata"]["type"], "tun");
  EXPECT_EQ(conn["metadata"]["sourceIP"], "172.19.0.1");
  EXPECT_EQ(conn["metadata"]["destinationIP"], NetnsLab::kServer);
  EXPECT_EQ(conn["chains"], Json::array({"direct"}));
  EXPECT_EQ(conn["rule"], "final");
  slow->kill();

  stopEngine();
  EXPECT_EQ(lab->homeRouting(), before) << "the capture is gone after the stop";
  std::string log = readFile(dir + "/engine.log");
  EXPECT_NE(log.find("inbound/tun[ga-tun]: adapter \"qxga\" is up"), std::string::npos) << log.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(inbound/tun\[ga-tun\]: \d+ packets, \d+ tcp translated, udp (\d{3,}) in (\d{3,}) out)")))
      << "counters at close: " << tail(log, 1000);
}

TEST_F(TunNetns, ProcessRulesSendCurlToTheSocksExitAndWgetDirect) {
  startPeers();
  ASSERT_FALSE(HasFatalFailure());
  const int socksPort = freePort();
  serve({"sh", "-c", "exec microsocks -i " + std::string(NetnsLab::kInfra) + " -p " + std::to_string(socksPort) + " 2>&1"},
        "");
  ASSERT_EQ(lab->inInternet({"sh", "-c",
                             "for i in $(seq 50); do ss -ltn | grep -q ':" + std::to_string(socksPort) +
                                 "' && exit 0; sleep 0.1; done; exit 1"})
                .status,
            0);
  Json rules = kSniffAndDns;
  rules.push_back({{"process_name", {"curl"}}, {"outbound", "socks-exit"}});
  rules.push_back({{"process_path_regex", {"/wget$"}}, {"outbound", "direct"}});
  startEngine(document(rules, Json::array({{{"type", "socks"},
                                            {"tag", "socks-exit"},
                                            {"server", NetnsLab::kInfra},
                                            {"server_port", socksPort}}})));

  auto viaCurl = lab->inHome({"curl", "-s", "--max-time", "20", url("/small.txt")});
  EXPECT_EQ(viaCurl.output, "small file through the adapter\n");
  auto viaWget = lab->inHome({"wget", "-q", "-T", "20", "-O", "-", url("/small.txt")});
  EXPECT_EQ(viaWget.output, "small file through the adapter\n");
  // microsocks saw curl's connection only: one client, to the web server.
  std::string socksLog = servers.back()->output();
  EXPECT_NE(socksLog.find(std::string("connected to ") + NetnsLab::kServer + ":" + std::to_string(httpPort)),
            std::string::npos)
      << socksLog;
  size_t clients = 0;
  for (size_t at = 0; (at = socksLog.find("connected to", at)) != std::string::npos; ++at) ++clients;
  EXPECT_EQ(clients, 1u) << socksLog;

  auto slowCurl = lab->startInHome({"curl", "-s", "--limit-rate", "200k", "-o", "/dev/null", url("/big.bin")});
  Json c = waitConnection([](const Json& x) { return x["chains"] == Json::array({"socks-exit"}); });
  ASSERT_TRUE(c.is_object()) << connections().dump();
  EXPECT_TRUE(c["metadata"]["processPath"].get<std::string>().ends_with("/curl")) << c.dump();
  EXPECT_EQ(c["metadata"]["inbound"], "ga-tun");
  EXPECT_EQ(c["rule"], "process_name=[curl] => route(socks-exit)");
  slowCurl->kill();
  auto slowWget = lab->startInHome({"wget", "-q", "--limit-rate=200k", "-O", "/dev/null", url("/big.bin")});
  Json w = waitConnection([](const Json& x) {
    return x["metadata"]["processPath"].get<std::string>().ends_with("/wget");
  });
  ASSERT_TRUE(w.is_object()) << connections().dump();
  EXPECT_EQ(w["chains"], Json::array({"direct"}));
  EXPECT_EQ(w["rule"], "process_path_regex=[/wget$] => route(direct)");
  slowWget->kill();
}

TEST_F(TunNetns, RoutingIsAsItWasAfterAStopAndAfterAKillAndTheNextRun) {
  startPeers();
  ASSERT_FALSE(HasFatalFailure());
  const Json doc = document(kSniffAndDns);
  startEngine(doc);
  const std::string during = lab->homeRouting();
  // Checks that the capture shows up as policy rules. suppress_prefixlength 0 makes a lookup
  // ignore a table's default route while its more specific routes still count.
  EXPECT_NE(during.find("lookup 20824"), std::string::npos) << during;
  EXPECT_NE(during.find("suppress_prefixlength 0"), std::string::npos) << during;
  stopEngine();
  EXPECT_EQ(lab->homeRouting(), before);

  // A hard kill leaves the rules (the adapter and its routes go with the process)...
  startEngine(doc);
  ::kill(engine->pid(), SIGKILL);
  // The exit status is not checked, as a killed process cannot return 0; stopEngine would fail
  // here for that reason. Waiting matters, because the routing is read next and the adapter goes
  // only with the process.
  engine->waitExit(10s);
  engine.reset();
  const std::string afterKill = lab->homeRouting();
  EXPECT_NE(afterKill, before) << "rules of the killed run remain";
  // ...and the next run clears them before it starts; its stop restores the original.
  startEngine(doc);
  auto curl = lab->inHome({"curl", "-s", "--max-time", "20", url("/small.txt")});
  EXPECT_EQ(curl.output, "small file through the adapter\n");
  stopEngine();
  // Had the last run taken the leftover rules for the original state, it would have put them back
  // and this comparison would fail.
  EXPECT_EQ(lab->homeRouting(), before);
}

// Hex lines of broken packets for the injector.
std::string badPackets() {
  using namespace qx::engine::tun;
  std::vector<std::vector<uint8_t>> pkts;
  auto hexline = [](const std::vector<uint8_t>& p) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (uint8_t b : p) {
      s += h[b >> 4];
      s += h[b & 15];
    }
    return s;
  };
  IPAddr app, far, app6, far6;
  IPAddr::parse("172.19.0.1", &app);
  IPAddr::parse("198.18.7.1", &far);
  IPAddr::parse("fdfe:19::1", &app6);
  IPAddr::parse("2001:db8:7::1", &far6);
  std::vector<uint8_t> buf(200);
  const std::string q = "query";
  size_t n = buildUdp(app, 5555, far, 53, reinterpret_cast<const uint8_t*>(q.data()), q.size(), buf.data(), buf.size());
  std::vector<uint8_t> good(buf.begin(), buf.begin() + static_cast<long>(n));
  n = buildUdp(app6, 5555, far6, 53, reinterpret_cast<const uint8_t*>(q.data()), q.size(), buf.data(), buf.size());
  std::vector<uint8_t> good6(buf.begin(), buf.begin() + static_cast<long>(n));
  auto edit = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  pkts.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 10));    // truncated IPv4 header
  pkts.push_back(std::vector<uint8_t>(good6.begin(), good6.begin() + 30));  // truncated IPv6 header
  pkts.push_back(edit(good, 0, 0x43));                                      // header length 3 words
  pkts.push_back(edit(good, 3, 0xF0));                                      // total length past the bytes
  pkts.push_back(edit(good, 6, 0x20));                                      // more fragments
  pkts.push_back(edit(good6, 6, 44));                                       // IPv6 fragment header
  pkts.push_back(edit(good, 25, 3));                                        // UDP length 3
  pkts.push_back(edit(good, good.size() - 1, 'Q'));                         // bad UDP checksum
  pkts.push_back(edit(good6, good6.size() - 1, 'Q'));                       // bad UDP checksum (IPv6)
  pkts.push_back(edit(good, 9, 1));                                         // ICMP
  auto tcpish = edit(good, 9, 6);                                           // a "TCP" packet of 13 bytes
  pkts.push_back(tcpish);
  pkts.push_back({0x00});  // one byte
  std::string out;
  for (const auto& p : pkts) out += hexline(p) + "\n";
  return out;
}

TEST_F(TunNetns, BadPacketsAndASynFloodAreCountedAndTheTablesStayBounded) {
  startPeers();
  ASSERT_FALSE(HasFatalFailure());
  startEngine(document(kSniffAndDns));
  writeFile(dir + "/bad.hex", badPackets());
  auto inj = lab->inHome({"python3", peersScript(), "inject", kTunName, dir + "/bad.hex"});
  EXPECT_EQ(inj.output, "injected 12\n");
  // 20000 is more than the 16384 flows allowed at once, so the flood is large enough to press
  // against the limit.
  auto flood = lab->inHome({"python3", peersScript(), "syn-flood", kTunName, "172.19.0.1", "198.18.9.9", "20000"}, 120s);
  EXPECT_EQ(flood.output, "flooded 20000\n");
  // The engine still carries traffic.
  auto curl = lab->inHome({"curl", "-s", "--max-time", "20", url("/small.txt")});
  EXPECT_EQ(curl.output, "small file through the adapter\n");
  stopEngine();
  std::string log = readFile(dir + "/engine.log");
  // If the prefix is missing, the second search starts from npos and finds nothing either, so the
  // one ASSERT covers both.
  auto at = log.find("inbound/tun[ga-tun]: ");
  at = log.find(" packets, ", at);
  ASSERT_NE(at, std::string::npos) << log.substr(0, 3000);
  // Cuts out the whole line around the match. On the very first line rfind gives npos, and adding
  // 1 wraps to 0, the start of the log.
  std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  // The system's own packets on the adapter (IPv6 neighbour discovery) may add to these.
  auto count = [&](const std::string& name) {
    auto p = line.find(name + " ");
    return p == std::string::npos ? 0 : std::atoi(line.c_str() + p + name.size() + 1);
  };
  // The five minimums add up to 12, one for each injected packet.
  EXPECT_GE(count("truncated"), 4) << line;
  EXPECT_GE(count("bad header"), 3) << line;
  EXPECT_GE(count("fragment"), 2) << line;
  EXPECT_GE(count("bad checksum"), 2) << line;
  EXPECT_GE(count("other protocol"), 1) << line;
  // At most 16384 translated TCP flows at once, whatever the flood.
  auto peak = line.find("flows: tcp ");
  ASSERT_NE(peak, std::string::npos) << line;
  auto most = line.find("(at most ", peak);
  // "(at most " is 9 characters long, so the number starts right behind it. The check for more
  // than 0 rules out text that did not parse as a number.
  int atOnce = std::atoi(line.c_str() + most + 9);
  EXPECT_GT(atOnce, 0);
  EXPECT_LE(atOnce, 16384) << line;
}

}  // namespace
}  // namespace qx::engine::testing
