// The Windows side of the platform layer and the tool runner, as a Windows
// program. CI runs it under Wine; the few checks Wine cannot answer say so
// and skip there only.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls_roots.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/socket_owner.h"
#include "platform/tun.h"
#include "server/shell/runner.h"

namespace {

using namespace std::chrono_literals;
using qx::server::runHidden;
namespace net = qx::net;
namespace platform = qx::platform;

// Wine's ntdll exports wine_get_version and the real Windows one does not, so looking the name up
// at run time tells the two apart without a build flag.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The helper is looked for in the folder of the running test program, not in the working directory
// or on %PATH%, so both programs must be put in the same place.
std::string fakeTool() {
  return platform::joinPath(platform::dirName(platform::executablePath().value), "qx_fake_tool.exe");
}

// Port 0 asks the system for a free port. The tests then read the real number back with localAddr,
// so they need no fixed port.
net::Addr loopback(uint16_t port = 0) { return net::Addr::fromIP("127.0.0.1", port).value; }

// A status of 0 must give no error, while 3 gives "exit status 3" and still returns what the tool
// had printed. The 20 s limit only keeps a stuck tool from blocking the test.
TEST(RunHidden, OutputArgumentsAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string output, err;
  } cases[] = {
      {{"print", "out", "err", "0"}, "out\nerr\n", ""},
      {{"print", "partial", "why", "3"}, "partial\nwhy\n", "exit status 3"},
      // Arguments survive the command line's quoting rules unchanged.
      {{"args", "a b", "q\"uote", "tail\\", "back\\\\\"x", "", "tab\there"},
       "<a b>\n<q\"uote>\n<tail\\>\n<back\\\\\"x>\n<>\n<tab\there>\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = runHidden(20s, fakeTool(), c.args);
    EXPECT_EQ(r.output, c.output) << c.args[0];
    // No error is compared as the empty string, so one check covers the runs that succeed and the
    // one that fails.
    EXPECT_EQ(r.err ? r.err.message() : "", c.err) << c.args[0];
  }
}

TEST(RunHidden, KillsTheWholeTreeAtTheLimit) {
  auto start = std::chrono::steady_clock::now();
  // The limit is 1.5 s, and the output read up to then must come back together with the error. The
  // 15 s bound below lies between that limit and the grandchild's 30 s, which leaves room for a
  // slow machine.
  auto r = runHidden(1500ms, fakeTool(), {"hang"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "超时 1.5s: " + fakeTool());
  EXPECT_EQ(r.output, "started\n");
  // The grandchild held the pipe for 30 s: returning early means it died too.
  EXPECT_LT(took, 15s);
}

TEST(RunHidden, MissingProgram) {
  // The name has no folder, so the search goes through %PATH%. No process starts, hence the empty
  // output.
  auto r = runHidden(5s, "qx-no-such-tool.exe", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exec: \"qx-no-such-tool.exe\": executable file not found in %PATH%");
  EXPECT_EQ(r.output, "");
}

TEST(Spawn, ExtraEnvironmentAddsAndReplaces) {
  // This changes the test process's own environment, which a child inherits. Without a replacement
  // the second case would therefore print "old".
  _putenv_s("QX_WINE_EXISTING", "old");
  struct Case {
    std::string name, want;
  } cases[] = {{"QX_WINE_ADDED", "fresh"}, {"QX_WINE_EXISTING", "new"}, {"QX_WINE_UNTOUCHED", "<unset>"}};
  for (const auto& c : cases) {
    platform::SpawnOptions opts;
    // Windows variable names ignore case: the lower-case entry replaces.
    opts.extraEnv = {"QX_WINE_ADDED=fresh", "qx_wine_existing=new"};
    auto child = platform::spawn(fakeTool(), {"env", c.name}, opts);
    ASSERT_TRUE(child.ok()) << child.err.message();
    std::string out;
    char buf[256];
    // The loop ends on zero or a negative count. Reading comes before wait because a child that
    // fills the pipe would block on its write and never exit.
    for (long n; (n = child.value->readOutput(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(child.value->wait(), 0);
    EXPECT_EQ(out, c.want + "\n") << c.name;
  }
}

TEST(Spawn, ChildHasNoConsoleWindow) {
  auto r = runHidden(20s, fakeTool(), {"window"});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "none\n");
}

TEST(Spawn, KillEndsAWaitingChild) {
  auto child = platform::spawn(fakeTool(), {"sleep", "30000"});
  ASSERT_TRUE(child.ok()) << child.err.message();
  // The clock covers both kills and the wait. Its 10 s bound is far below the 30000 the child was
  // told to sleep, so a child that ended by itself would fail the check.
  auto start = std::chrono::steady_clock::now();
  child.value->kill();
  EXPECT_EQ(child.value->wait(), 1);
  child.value->kill();  // a second kill is harmless
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Stdio, OutputIsByteExact) {
  // Without the switch the C runtime writes "\r\n": the check can tell them apart.
  EXPECT_EQ(runHidden(20s, fakeTool(), {"lines-text"}).output, "a\r\nb\r\n");
  EXPECT_EQ(runHidden(20s, fakeTool(), {"lines-binary"}).output, "a\nb\n");
}

TEST(Process, ExecutablePathAndId) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path.ok()) << path.err.message();
  const std::string& p = path.value;
  // The size must be checked first, since substr throws when its start lies past the end. For
  // "C:\dir\f.exe", substr(1, 2) gives ":\", the mark of a full path with a drive letter.
  ASSERT_GT(p.size(), 3u);
  EXPECT_EQ(p.substr(1, 2), ":\\") << p;
  // The program's file name is fixed here and again in the SocketOwner test, so renaming the test
  // program means changing both.
  EXPECT_TRUE(p.ends_with("\\qx_wine_platform_tests.exe")) << p;
  EXPECT_EQ(platform::processId(), static_cast<int>(GetCurrentProcessId()));
  EXPECT_EQ(platform::joinPath("C:\\dir", "f"), "C:\\dir\\f");
  EXPECT_EQ(platform::dirName("C:\\dir\\f.exe"), "C:\\dir");
}

TEST(Process, Elevation) {
  if (!underWine()) GTEST_SKIP() << "depends on how this program was started: check by hand on Windows";
  // Wine answers every token query as an elevated administrator.
  EXPECT_TRUE(platform::isElevated());
}

TEST(Adapters, LoopbackAdapterIsListedAndUp) {
  auto adapters = platform::listAdapters();
  ASSERT_FALSE(adapters.empty());
  bool found = false;
  for (const auto& a : adapters) {
    EXPECT_FALSE(a.name.empty());
    for (const auto& ip : a.ipv4) {
      // Once true, found stays true. An adapter that carries the address but is down does not
      // count, and the loop goes on so that every adapter's name is checked.
      if (ip == "127.0.0.1") found = found || a.up;
    }
  }
  EXPECT_TRUE(found) << "no adapter that is up carries 127.0.0.1";
}

TEST(Sockets, TcpOnLoopback) {
  auto listener = net::tcpListen(loopback());
  ASSERT_TRUE(listener.ok()) << listener.err.message();
  net::Addr at = listener.value.localAddr().value;
  ASSERT_NE(at.port(), 0);
  // The connect can finish before tcpAccept is called, because the system completes the handshake
  // for a listening socket and queues the connection. One thread is enough for both ends.
  auto client = net::tcpConnect(at, 5000ms);
  ASSERT_TRUE(client.ok()) << client.err.message();
  net::Addr peer;
  auto server = net::tcpAccept(listener.value, &peer);
  ASSERT_TRUE(server.ok()) << server.err.message();
  EXPECT_EQ(peer, client.value.localAddr().value);

  std::string big(1 << 20, 'x');
  // Each byte is i * 7 cut to 8 bits: index 36 gives 252 and index 37 gives 3. Neighbours differ,
  // and a shift by anything but a multiple of 256 bytes shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Sending needs its own thread: a megabyte may not fit into the socket buffers, and sendAll
  // would then wait for a reader that has not started. The shutdown after it produces the end of
  // stream checked below.
  std::thread writer([&] {
    EXPECT_FALSE(client.value.sendAll(big.data(), big.size()));
    client.value.shutdownWrite();
  });
  std::string got(big.size(), '\0');
  EXPECT_FALSE(server.value.recvExact(got.data(), got.size()));
  writer.join();
  // Compared as a bool, so a failure does not print two strings of a megabyte each.
  EXPECT_TRUE(got == big);
  char b;
  auto eof = server.value.recvSome(&b, 1);
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(eof.value, 0u) << "end of stream after the peer's shutdown";

  // A receive limit ends with a time-out code.
  ASSERT_FALSE(client.value.setRecvTimeout(200ms));
  // The server end never sends anything, so only the time limit can end this receive. The client
  // has shut down just its sending side and may still read.
  auto timed = client.value.recvSome(&b, 1);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(net::isTimeoutCode(timed.err.code())) << timed.err.message();
}

TEST(Sockets, RefusedConnectCarriesTheRefusedCode) {
  uint16_t port;
  {
    // The listener exists only inside this block. The test counts on its destruction closing the
    // socket, which leaves a port number that was valid a moment ago and that nobody listens on.
    auto l = net::tcpListen(loopback());
    ASSERT_TRUE(l.ok());
    port = l.value.localAddr().value.port();
  }
  auto r = net::tcpConnect(loopback(port), 5000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(net::isRefusedCode(r.err.code())) << r.err.message() << " code " << r.err.code();
  EXPECT_EQ(r.err.code(), 10061);
}

// The engine's close wakes connection threads blocked in a receive by shutting
// their sockets down from another thread; the listening port must then be free
// for the next engine instance at once, also while the other ends linger.
TEST(Sockets, ShutdownFromAnotherThreadWakesBlockedReceivesAndFreesThePort) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Both ways of
    // closing then go through the same steps in the loop.
    void (*wake)(net::Socket&);
  };
  const Case cases[] = {
      {"shutdown", [](net::Socket& s) { s.shutdownBoth(); }},
      {"abort",
       [](net::Socket& s) {
         s.abortConnection();
         s.shutdownBoth();
       }},
  };
  for (const auto& c : cases) {
    auto listener = net::tcpListen(loopback());
    ASSERT_TRUE(listener.ok()) << c.name << ": " << listener.err.message();
    const net::Addr at = listener.value.localAddr().value;
    auto client = net::tcpConnect(at, 5000ms);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.err.message();
    auto server = net::tcpAccept(listener.value);
    ASSERT_TRUE(server.ok()) << c.name << ": " << server.err.message();
    // The flag selects datagram sockets, so false asks for a stream pair.
    auto pair = net::socketPair(false);
    ASSERT_TRUE(pair.ok()) << c.name << ": " << pair.err.message();

    // Two threads blocked in a receive: on an accepted connection and on one end of a pair.
    std::atomic<int> woken{0};
    // The thread keeps a pointer to the socket and a reference to the counter. Both live in the
    // loop body, so the readers must be joined before the sockets are closed or the round ends.
    auto blockedRead = [&woken](net::Socket* s) {
      return std::thread([s, &woken] {
        char b;
        (void)s->recvSome(&b, 1);  // the result does not matter, only that it returns
        woken.fetch_add(1);
      });
    };
    std::vector<std::thread> readers;
    readers.push_back(blockedRead(&server.value));
    readers.push_back(blockedRead(&pair.value.second));
    // The pause lets both threads reach their receive. A count still at 0 then shows that neither
    // returned by itself, so a later wake-up must come from the call under test.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(woken.load(), 0) << c.name << ": nothing to read yet";
    c.wake(server.value);
    c.wake(pair.value.second);
    // Polls for up to 500 times 10 ms, 5 s in all. Joining at once would hang the test if a
    // receive was never woken.
    for (int i = 0; i < 500 && woken.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(woken.load(), 2) << c.name << ": a receive blocked in another thread was not woken";
    for (auto& t : readers) t.join();

    // The engine's side closes first; the client is still open.
    server.value.close();
    pair.value.second.close();
    listener.value.close();
    // The address holds the real port rather than 0, so this listen asks for exactly the port just
    // given up, while the client end is still open.
    auto again = net::tcpListen(at);
    ASSERT_TRUE(again.ok()) << c.name << ": the port stays taken: " << again.err.message();
    client.value.close();
  }
}

TEST(Sockets, UdpPairsAndPolling) {
  auto a = net::udpBind(loopback());
  ASSERT_TRUE(a.ok()) << a.err.message();
  auto b = net::udpConnect(a.value.localAddr().value);
  ASSERT_TRUE(b.ok()) << b.err.message();
  ASSERT_FALSE(b.value.send("ping", 4));
  std::vector<net::PollItem> items{{a.value.handle(), true}};
  // Polling first puts a limit on the wait: recvFrom below then finds the datagram already there.
  ASSERT_FALSE(net::pollSockets(items, 5000ms));
  EXPECT_TRUE(items[0].readable);
  char buf[16];
  net::Addr from;
  auto n = a.value.recvFrom(buf, sizeof buf, &from);
  ASSERT_TRUE(n.ok()) << n.err.message();
  // The received bytes carry no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(std::string(buf, n.value), "ping");
  EXPECT_EQ(from, b.value.localAddr().value);

  for (bool datagram : {true, false}) {
    auto pair = net::socketPair(datagram);
    ASSERT_TRUE(pair.ok()) << pair.err.message();
    ASSERT_FALSE(pair.value.first.send("one", 3));
    auto got = pair.value.second.recv(buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(std::string(buf, got.value), "one") << (datagram ? "datagram" : "stream");
  }
}

TEST(Sockets, UdpTakesWhatHasArrivedWithoutWaiting) {
  auto a = net::udpBind(loopback());
  ASSERT_TRUE(a.ok()) << a.err.message();
  auto b = net::udpConnect(a.value.localAddr().value);
  ASSERT_TRUE(b.ok()) << b.err.message();
  char buf[16];
  // Starts as true so that the false expected below can only have been written by the call.
  // Nothing waiting is reported through this flag, not as an error.
  bool got = true;
  auto none = net::recvFromNow(a.value, buf, sizeof buf, nullptr, &got);
  ASSERT_TRUE(none.ok()) << none.err.message();
  EXPECT_FALSE(got) << "nothing waiting: no wait either";
  for (const char* m : {"one", "two"}) ASSERT_FALSE(b.value.send(m, 3));
  std::vector<net::PollItem> items{{a.value.handle(), true}};
  // The poll returns as soon as one datagram is there, hence the pause after it: recvFromNow would
  // not wait for a late second one.
  ASSERT_FALSE(net::pollSockets(items, 5000ms));
  std::this_thread::sleep_for(100ms);  // both have arrived
  for (const char* m : {"one", "two"}) {
    net::Addr from;
    auto n = net::recvFromNow(a.value, buf, sizeof buf, &from, &got);
    ASSERT_TRUE(n.ok()) << n.err.message();
    ASSERT_TRUE(got) << m;
    EXPECT_EQ(std::string(buf, n.value), m);
    EXPECT_EQ(from, b.value.localAddr().value);
  }
  auto again = net::recvFromNow(a.value, buf, sizeof buf, nullptr, &got);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(got);
}

TEST(SocketOwner, FindsThisProcess) {
  // This check stands before the skip so that it also runs under Wine, since an unknown network
  // name is refused whatever the connection tables hold.
  auto bad = platform::socketOwner("sctp", loopback(1), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.message(), "socket owner: unknown network \"sctp\"");
  if (underWine()) GTEST_SKIP() << "Wine's connection tables report process id 0 for every row";

  auto listener = net::tcpListen(loopback());
  ASSERT_TRUE(listener.ok());
  auto client = net::tcpConnect(listener.value.localAddr().value, 5000ms);
  ASSERT_TRUE(client.ok());
  auto server = net::tcpAccept(listener.value);
  ASSERT_TRUE(server.ok());
  // The local address comes first, then the remote one, as seen from the client. The UDP lookup
  // below passes an empty remote address because that socket has no peer.
  auto tcp = platform::socketOwner("tcp", client.value.localAddr().value, listener.value.localAddr().value);
  ASSERT_TRUE(tcp.ok()) << tcp.err.message();
  EXPECT_EQ(tcp.value.pid, static_cast<int>(GetCurrentProcessId()));
  EXPECT_EQ(tcp.value.name, "qx_wine_platform_tests.exe");
  EXPECT_EQ(tcp.value.path, platform::executablePath().value);

  auto udp = net::udpBind(loopback());
  ASSERT_TRUE(udp.ok());
  auto owner = platform::socketOwner("udp", udp.value.localAddr().value, {});
  ASSERT_TRUE(owner.ok()) << owner.err.message();
  EXPECT_EQ(owner.value.pid, static_cast<int>(GetCurrentProcessId()));
}

TEST(Tun, AFailedCreationNamesTheAdapterAndTheSystemsReason) {
  // The stand-in wintun.dll beside the tests makes adapters only over an
  // interface that exists, so this creation fails as a real one can.
  auto t = platform::createTun("qx-test0", {"10.0.0.1/30"}, 1400);
  ASSERT_FALSE(t.ok());
  const std::string prefix = "tun qx-test0: create: ";
  // rfind with position 0 can match only at the very start, so it gives 0 when the message begins
  // with the prefix and npos otherwise.
  EXPECT_EQ(t.err.message().rfind(prefix, 0), 0u) << t.err.message();
  EXPECT_GT(t.err.message().size(), prefix.size()) << "the system's reason is missing";
}

TEST(RootCertificates, SystemStoreFeedsTlsContexts) {
  auto roots = platform::systemRootCertificates();
  ASSERT_FALSE(roots.empty()) << "the system store holds no root certificate";
  for (const auto& der : roots) {
    // d2i_X509 moves the pointer it is given past the bytes it has parsed, so it gets a separate
    // variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(cert, nullptr) << "a store entry is not DER";
    X509_free(cert);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_GT(qx::platform::addSystemStoreRoots(ctx), 0);
  // Looks into the context's store itself instead of relying on the returned count alone. The list
  // still belongs to the store, so it is not freed here.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 0);
  SSL_CTX_free(ctx);
}

// The program's text is UTF-8; its manifest makes narrow calls take UTF-8 too,
// and std::filesystem paths are made through fsPath. (The command line and the
// environment are checked from outside, by wine_e2e_tests.)
TEST(Utf8, NamesInChineseThroughEveryKindOfCall) {
  EXPECT_EQ(GetACP(), 65001u) << "the manifest sets the UTF-8 code page";
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  // GetTempPathW returns a path that ends in a backslash, so the folder name is simply appended.
  // The process id keeps test runs at the same time apart.
  const std::string dir = platform::pathText(std::filesystem::path(tmp)) + "加速器 测试 " +
                          std::to_string(GetCurrentProcessId());
  const std::string file = platform::joinPath(dir, "私钥 配置.conf");
  ASSERT_FALSE(platform::createPrivateDir(dir));
  ASSERT_FALSE(platform::writePrivateFile(file, "secret"));
  EXPECT_EQ(platform::pathText(platform::fsPath(file)), file);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::fsPath(file), ec));
  // A narrow C library call with the same UTF-8 name finds the same file.
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Asks for 16 bytes and must get 6, so the file holds "secret" and nothing more. The zeroed
  // buffer leaves the text terminated for the string comparison below.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 6u);
  std::fclose(f);
  EXPECT_STREQ(buf, "secret");
  // The file goes first because remove deletes a folder only when it is empty. Success on the
  // folder also shows that nothing else was left in it.
  EXPECT_TRUE(std::filesystem::remove(platform::fsPath(file), ec));
  EXPECT_TRUE(std::filesystem::remove(platform::fsPath(dir), ec));
}

TEST(ErrorText, SocketCodesReadAsText) {
  for (int code : {10061, 10060, 10065}) {
    std::string text = platform::errnoText(code);
    EXPECT_FALSE(text.empty()) << code;
    // Windows ends its system messages with a line break. It has to be gone here so that the text
    // can stand inside a longer message.
    EXPECT_NE(text.back(), '\n') << code;
  }
}

}  // namespace
