// What the socks and trojan exits cost: one upload of --bytes MiB to a local
// sink, measured in the same run against the same transfer without the
// exit's own work:
//   trojan exit (TLS + pump) via the trojan server  vs  a direct TLS connection to a TLS sink
//   socks exit via microsocks                       vs  a hand-made SOCKS5 connect via microsocks
//
//   exits_bench [--bytes MiB] [--rounds R]
//
// Prints MB/s and the ratio exit/peer (1.0 means no cost); exits non-zero
// only when it could not run. Everything stays on loopback.
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "engine/outbound/socks.h"
#include "engine/outbound/trojan.h"
#include "platform/net.h"
#include "platform/platform.h"

using namespace std::chrono;
namespace net = qx::net;
namespace eng = qx::engine;

namespace {

// Reads `bytes` from each connection (TLS when a context is given), then
// answers one byte so the sender knows everything arrived.
class Sink {
 public:
  // The context is borrowed: the sink keeps the bare pointer and never frees it, and a null one
  // selects plain TCP. The thread starts last because its loop uses the listener set up just
  // before it.
  Sink(size_t bytes, SSL_CTX* tls) : bytes_(bytes), tls_(tls) {
    sock_ = std::move(net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value).value);
    addr_ = sock_.localAddr().value;
    thread_ = std::thread([this] {
      for (;;) {
        auto c = net::tcpAccept(sock_);
        // A failed accept is the loop's only way out. Connections are served one after another on
        // this thread, so a later one waits in the listen queue until the earlier one has had its
        // answer.
        if (!c.ok()) return;
        std::vector<char> buf(256 * 1024);
        size_t got = 0;
        SSL* ssl = nullptr;
        if (tls_) {
          ssl = SSL_new(tls_);
          // SSL_set_fd attaches the descriptor without taking ownership, so SSL_free below ends
          // the TLS session and the socket object still holds the connection.
          SSL_set_fd(ssl, static_cast<int>(c.value.handle()));
          if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // A failed handshake costs this connection only; the sink goes back to accepting.
            continue;
          }
        }
        while (got < bytes_) {
          long n = ssl ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))
                       : static_cast<long>(c.value.recvSome(buf.data(), buf.size()).value);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (ssl) {
          SSL_write(ssl, "k", 1);
          SSL_free(ssl);
        } else {
          (void)c.value.sendAll("k", 1);  // the client's read shows a lost acknowledgement
        }
      }
    });
  }
  // The shutdown has to come before the join: the thread normally sits in accept, and joining
  // first would wait for it forever.
  ~Sink() {
    sock_.shutdownBoth();
    thread_.join();
  }
  const net::Addr& addr() const { return addr_; }

 private:
  size_t bytes_;
  SSL_CTX* tls_;
  net::Socket sock_;
  net::Addr addr_;
  std::thread thread_;
};

// Port 0 lets the system choose a number. The listener lasts only for this call, which leaves the
// number for a child program to bind; 0 is returned when no listener could be made.
int freePort() {
  auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  return l.ok() ? l.value.localAddr().value.port() : 0;
}

// Tries up to 500 times and returns at the first accepted connection. When connects are refused at
// once, the pauses alone add up to about 5 seconds (500 x 10 ms) before it gives up.
bool waitListening(const net::Addr& a) {
  for (int i = 0; i < 500; ++i) {
    if (net::tcpConnect(a, milliseconds(200)).ok()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A child program kept running, its output drained, ended with the object.
struct Program {
  std::shared_ptr<qx::platform::Child> child;
  std::thread drain;
  // On failure child stays null and no thread is started, which is what the destructor tests
  // before it kills and joins.
  bool start(const std::string& prog, const std::vector<std::string>& args) {
    auto c = qx::platform::spawn(prog, args);
    if (!c.ok()) {
      std::fprintf(stderr, "%s: %s\n", prog.c_str(), c.err.message().c_str());
      return false;
    }
    child = c.value;
    // The thread captures its own shared pointer, so the child object stays alive while a read is
    // in progress.
    drain = std::thread([ch = child] {
      char b[4096];
      while (ch->readOutput(b, sizeof b) > 0) {
      }
    });
    return true;
  }
  // Killing comes first because the drain thread may be blocked in a read that ends only once the
  // child's output does; the join then finishes.
  ~Program() {
    if (!child) return;
    child->kill();
    child->wait();
    drain.join();
  }
};

// Sends `bytes` over a stream through `send`, waits for the sink's byte; MB/s.
template <typename Send, typename Recv>
double upload(size_t bytes, Send send, Recv recv) {
  // The callbacks return true on success, and a result of 0 marks a failed run. The clock covers
  // the first send up to the sink's byte, so data still sitting in buffers does not count as
  // delivered; connecting and handshakes happen before the call and are not timed.
  std::vector<char> buf(64 * 1024, 'x');
  auto t0 = steady_clock::now();
  for (size_t left = bytes; left;) {
    size_t n = std::min(left, buf.size());
    if (!send(buf.data(), n)) return 0;
    left -= n;
  }
  if (!recv()) return 0;
  double s = duration<double>(steady_clock::now() - t0).count();
  // MB here means 10^6 bytes: 512 MiB is 536870912 bytes, so half a second gives about 1074 MB/s.
  return bytes / s / 1e6;
}

// Takes the socket over, so the connection lasts for this one upload. sendAll and recvExact return
// an error that tests true on failure, hence the negations in the callbacks.
double viaSocket(net::Socket s, size_t bytes) {
  if (s.setRecvTimeout(seconds(60))) return 0;  // a failed run, as upload() reports one
  return upload(
      bytes, [&](const char* p, size_t n) { return !s.sendAll(p, n); },
      [&] {
        char k;
        return !s.recvExact(&k, 1);
      });
}

// Sorts its own copy, which must hold at least one value. An even count yields the upper of the
// two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512;
  int rounds = 3;
  // Options are read as name and value pairs. An unknown pair is skipped, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--bytes") mib = std::stoul(argv[i + 1]);
    else if (k == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const size_t bytes = mib << 20;
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/qx-exits-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, cert = dir + "/cert.pem", key = dir + "/key.pem";
  {
    // The key is written without a passphrase (-nodes), so the trojan server and this process can
    // both load it unattended. Waiting for the exit makes sure both files are complete before they
    // are read.
    auto c = qx::platform::spawn("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                             "/CN=bench.test", "-keyout", key, "-out", cert});
    if (!c.ok() || c.value->wait() != 0) {
      std::fprintf(stderr, "could not make a certificate\n");
      return 1;
    }
  }
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(serverCtx, cert.c_str());
  SSL_CTX_use_PrivateKey_file(serverCtx, key.c_str(), SSL_FILETYPE_PEM);

  // The plain sink is the destination of three of the four paths; only the direct TLS connection
  // goes to the second one.
  Sink plain(bytes, nullptr), tlsSink(bytes, serverCtx);
  const int trojanPort = freePort(), socksPort = freePort();
  // The password must match the one given to the trojan exit below, and the certificate is the one
  // the TLS sink uses, so both TLS paths present the same key.
  qx::Json cfg = {{"run_type", "server"},
                  {"local_addr", "127.0.0.1"},
                  {"local_port", trojanPort},
                  {"remote_addr", "127.0.0.1"},
                  {"remote_port", plain.addr().port()},
                  {"password", {"bench"}},
                  {"log_level", 3},
                  {"ssl", {{"cert", cert}, {"key", key}}}};
  FILE* f = std::fopen((dir + "/trojan.json").c_str(), "w");
  std::fputs(qx::marshalJSON(cfg).c_str(), f);
  // Closing flushes the text to disk, which has to happen before the server is started on that
  // file.
  std::fclose(f);
  // Declared after the sinks and therefore destroyed before them, on the early returns too: the
  // children end while their destination still exists.
  Program trojan, microsocks;
  if (!trojan.start("trojan", {"-c", dir + "/trojan.json"}) ||
      !microsocks.start("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socksPort)}))
    return 1;
  const auto trojanAddr = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(trojanPort)).value;
  const auto socksAddr = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(socksPort)).value;
  if (!waitListening(trojanAddr) || !waitListening(socksAddr)) {
    std::fprintf(stderr, "a peer did not start\n");
    return 1;
  }

  eng::OutboundOptions to;
  to.kind = "trojan";
  to.tag = "trojan-ep";
  to.server = "127.0.0.1";
  to.serverPort = static_cast<uint16_t>(trojanPort);
  to.password = "bench";
  // The certificate was signed by itself moments ago, so no trusted root vouches for it.
  to.tlsInsecure = true;
  eng::TrojanOutbound trojanExit(to);
  eng::OutboundOptions so;
  so.kind = "socks";
  so.tag = "kq1-ep";
  so.server = "127.0.0.1";
  so.serverPort = static_cast<uint16_t>(socksPort);
  eng::SocksOutbound socksExit(so);
  const auto sinkDest = eng::Destination::fromAddr(plain.addr());

  // A new client context does not verify the server by default, so the self-signed certificate
  // needs no further setup here.
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  std::vector<double> tj, tls, sx, ms;
  // Each round runs all four paths in turn, so a change in the machine's load touches exits and
  // peers alike. A failed path adds 0 instead of ending the run.
  for (int r = 0; r < rounds; ++r) {
    auto s = trojanExit.dialTcp(sinkDest, eng::DialControl{}, nullptr);
    tj.push_back(s.ok() ? viaSocket(std::move(s.value), bytes) : 0);

    auto c = net::tcpConnect(tlsSink.addr(), seconds(5));
    SSL* ssl = SSL_new(clientCtx);
    SSL_set_fd(ssl, static_cast<int>(c.value.handle()));
    double d = 0;
    // The handshake is finished before upload() starts its clock, as the exit's dial is on the
    // other side of the comparison.
    if (SSL_connect(ssl) == 1)
      d = upload(
          bytes, [&](const char* p, size_t n) { return SSL_write(ssl, p, static_cast<int>(n)) == static_cast<int>(n); },
          [&] {
            char k;
            return SSL_read(ssl, &k, 1) == 1;
          });
    SSL_free(ssl);
    tls.push_back(d);

    auto x = socksExit.dialTcp(sinkDest, eng::DialControl{}, nullptr);
    sx.push_back(x.ok() ? viaSocket(std::move(x.value), bytes) : 0);

    // The same connect by hand: greeting, CONNECT to the sink's address.
    auto m = net::tcpConnect(socksAddr, seconds(5));
    // The greeting offers one method, 0, no authentication. The reply buffer fits an IPv4 answer:
    // 4 header bytes, 4 address bytes and 2 port bytes.
    uint8_t hello[3] = {5, 1, 0}, choice[2], rep[10];
    auto ip = plain.addr().ipBytes();
    // Version 5, command 1 (CONNECT), a reserved 0 and address type 1 (IPv4), then the port with
    // its high byte first: 8080 becomes 31, 144.
    uint8_t req[10] = {5,
                       1,
                       0,
                       1,
                       ip[0],
                       ip[1],
                       ip[2],
                       ip[3],
                       static_cast<uint8_t>(plain.addr().port() >> 8),
                       static_cast<uint8_t>(plain.addr().port() & 0xFF)};
    double md = 0;
    // Each step runs only if the one before it succeeded. The whole 10-byte reply must be consumed
    // here, or upload() would take a leftover byte for the sink's answer.
    if (m.ok() && !m.value.sendAll(hello, 3) && !m.value.recvExact(choice, 2) && !m.value.sendAll(req, 10) &&
        !m.value.recvExact(rep, 10) && rep[1] == 0)
      md = viaSocket(std::move(m.value), bytes);
    ms.push_back(md);
  }
  SSL_CTX_free(clientCtx);
  const double a = median(tj), b = median(tls), c = median(sx), d = median(ms);
  // Failed runs sort first, so with three rounds this triggers once two runs of a path have
  // failed; a single 0 leaves a positive median.
  if (a <= 0 || b <= 0 || c <= 0 || d <= 0) {
    std::fprintf(stderr, "a measurement failed (trojan %.0f, tls %.0f, socks %.0f, microsocks %.0f)\n", a, b, c, d);
    return 1;
  }
  std::printf("upload of %zu MiB, median of %d rounds\n", mib, rounds);
  std::printf("%-34s %12s %12s %8s\n", "path", "exit MB/s", "peer MB/s", "ratio");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "trojan exit vs direct TLS", a, b, a / b);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "socks exit vs microsocks by hand", c, d, c / d);
  SSL_CTX_free(serverCtx);
  return 0;
}
