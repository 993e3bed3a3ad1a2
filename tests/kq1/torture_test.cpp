// The whole path under a hostile link: the real kq1relay and lossylink
// programs, 10% loss each way with reordering and duplication, and several
// multiplexed streams echoed by a target. Every byte must come back intact,
// checked by SHA-256.
//
// QX_TORTURE_MIB sets the amount sent (default 20 MiB, spread over the
// streams; every byte also travels back).
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "common/format.h"
#include "kq1/fixtures.h"
#include "kq1/mux.h"
#include "support/test_support.h"

namespace qx::kq1 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Finishing the digest ends its use: nothing more can be added to ctx afterwards, but the caller
// still has to free it.
std::string sha256Hex(EVP_MD_CTX* ctx) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0x3a gives '3' (0x3a >> 4 = 3) and then 'a' (0x3a & 15 = 10).
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Reads "key=host:port" from a program's first line.
std::string addressAfter(const std::string& out, const std::string& key) {
  std::smatch m;
  // The key goes into the pattern unescaped, so it must be a plain word. The value runs to the
  // next whitespace; without a match the result is an empty string.
  std::regex re(key + "=(\\S+)");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// Fractions work: 0.5 gives 524288 bytes. Unset or empty means 20 MiB, which is 20971520 bytes.
size_t tortureBytes() {
  const char* v = std::getenv("QX_TORTURE_MIB");
  double mib = v && *v ? std::atof(v) : 20.0;
  return static_cast<size_t>(mib * 1024 * 1024);
}

TEST(Torture, MuxStreamsSurviveALossyReorderingDuplicatingLink) {
  const std::string psk = "torture-key";
  ::qx::testing::Proc relay(::qx::testing::binPath("kq1relay"), {"-listen", "127.0.0.1:0", "-psk", psk});
  ASSERT_TRUE(relay.started()) << relay.startError();
  // Port 0 leaves the choice of port to the system, so the address is known only from what the
  // relay prints; it must be waited for before it is read.
  ASSERT_TRUE(relay.waitFor("tcp=")) << relay.output();
  const std::string relayAddr = addressAfter(relay.output(), "udp");

  ::qx::testing::Proc link(::qx::testing::binPath("lossylink"),
                           {"-listen", "127.0.0.1:0", "-server", relayAddr, "-loss", "0.1", "-reorder", "0.05",
                            "-reorder-ms", "3", "-dup", "0.02", "-delay-ms", "1", "-jitter-ms", "1", "-seed", "7"});
  ASSERT_TRUE(link.started()) << link.startError();
  ASSERT_TRUE(link.waitFor("server=")) << link.output();
  const std::string linkAddr = addressAfter(link.output(), "listen");

  testing::TcpEcho echo;
  auto mux = DialMux(linkAddr, Bytes(psk.begin(), psk.end()));
  ASSERT_TRUE(mux.ok()) << mux.err.message();
  // Over TCP the session would not meet lost or reordered datagrams, and the test would show
  // nothing about recovering from them.
  EXPECT_FALSE(mux.value->client().overTCP());

  const int streams = 4;
  // The default gives 20971520 / 4 = 5242880 bytes per stream; a remainder of the division is not
  // sent.
  const size_t perStream = tortureBytes() / streams;
  // Sized before the threads start and never resized. Each stream touches only its own index, so
  // no lock is needed.
  std::vector<std::string> sentHash(streams), gotHash(streams);
  std::vector<size_t> gotBytes(streams, 0);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // may be captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&, i] {
      auto s = mux.value->Open(echo.addr());
      ASSERT_TRUE(s.ok()) << s.err.message();
      MuxStreamPtr st = s.value;
      // Receiving runs beside sending, so the echo is drained while later chunks still go out. The
      // hash covers the byte sequence, so it does not matter how the echo is cut into chunks.
      std::thread reader([&, st] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        Bytes chunk;
        // The count is tested first, so a complete stream ends without another wait. Thirty
        // seconds of silence also ends the loop and shows up as a short count below.
        while (gotBytes[i] < perStream && st->Recv().popFor(seconds(30), &chunk) == Chan<Bytes>::Status::Item) {
          EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
          gotBytes[i] += chunk.size();
        }
        gotHash[i] = sha256Hex(ctx);
        EVP_MD_CTX_free(ctx);
      });
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      // Seeds 1 to 4 repeat on every run and give each stream its own bytes, so data delivered to
      // the wrong stream changes the hash.
      std::mt19937_64 rng(static_cast<uint64_t>(i) + 1);
      Bytes chunk(1200);
      for (size_t sent = 0; sent < perStream;) {
        // The last chunk may be short: 5242880 bytes are 4369 chunks of 1200 and one of 80.
        size_t n = std::min(chunk.size(), perStream - sent);
        for (size_t k = 0; k < n; ++k) chunk[k] = static_cast<uint8_t>(rng());
        EVP_DigestUpdate(ctx, chunk.data(), n);
        Error e = st->Send(ByteView(chunk.data(), n));
        ASSERT_TRUE(e.ok()) << e.message();
        sent += n;
      }
      sentHash[i] = sha256Hex(ctx);
      EVP_MD_CTX_free(ctx);
      // The echo of the last chunks may still be on its way, so the stream is closed only after
      // the reader has finished.
      reader.join();
      EXPECT_FALSE(st->Close());
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (int i = 0; i < streams; ++i) {
    EXPECT_EQ(gotBytes[i], perStream) << "stream " << i;
    EXPECT_EQ(gotHash[i], sentHash[i]) << "stream " << i;
  }
  auto st = mux.value->client().endpoint().stats();
  // Without a retransmission, matching hashes would say little about recovery from loss.
  EXPECT_GT(st.TxRetrans, 0u) << "the link did lose frames";
  EXPECT_EQ(st.GaveUp, 0u);
  std::printf("torture: %zu bytes each way in %.1f s; retransmissions %llu, cwnd %d, srtt %s\n", perStream * streams,
              took, static_cast<unsigned long long>(st.TxRetrans), st.Cwnd, formatDuration(st.SRTT).c_str());
}

TEST(Torture, FastDownloadsKeepMovingToTheEnd) {
  // One multiplexed download as fast as the path goes: the relay must never
  // send past what the client holds, and a lost frame must never turn into a
  // stall. Direct, and through lossy links.
  const std::string psk = "bulk-key";
  ::qx::testing::Proc relay(::qx::testing::binPath("kq1relay"), {"-listen", "127.0.0.1:0", "-psk", psk});
  ASSERT_TRUE(relay.started()) << relay.startError();
  ASSERT_TRUE(relay.waitFor("tcp=")) << relay.output();
  const std::string relayAddr = addressAfter(relay.output(), "udp");
  struct Case {
    const char* name;
    const char* loss;  // nullptr: no link in between
    uint64_t bytes;
  };
  const Case cases[] = {
      {"direct", nullptr, 96ull << 20},
      {"1% loss", "0.01", 24ull << 20},
      {"5% loss", "0.05", 8ull << 20},
  };
  // The cases share one relay, but each dials its own session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null in the direct case. Declared before mux, it is destroyed after it, so the link
    // outlives the session running through it.
    std::unique_ptr<::qx::testing::Proc> link;
    std::string addr = relayAddr;
    if (c.loss) {
      link = std::make_unique<::qx::testing::Proc>(::qx::testing::binPath("lossylink"),
                                                   std::vector<std::string>{"-listen", "127.0.0.1:0", "-server",
                                                                            relayAddr, "-loss", c.loss, "-seed", "3"});
      ASSERT_TRUE(link->started()) << link->startError();
      ASSERT_TRUE(link->waitFor("server=")) << link->output();
      addr = addressAfter(link->output(), "listen");
    }
    testing::TcpSource source(c.bytes);
    auto mux = DialMux(addr, Bytes(psk.begin(), psk.end()));
    ASSERT_TRUE(mux.ok()) << mux.err.message();
    auto s = mux.value->Open(source.addr());
    ASSERT_TRUE(s.ok()) << s.err.message();
    const auto start = std::chrono::steady_clock::now();
    testing::SourceCheck check;
    Bytes chunk;
    // A stall shows as five seconds without a byte.
    while (check.got < c.bytes && s.value->Recv().popFor(seconds(5), &chunk) == Chan<Bytes>::Status::Item)
      check.add(chunk.data(), chunk.size());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(check.got, c.bytes);
    // Checked apart from the count, since a transfer of the right length can still hold a wrong
    // byte.
    EXPECT_EQ(check.firstBad, UINT64_MAX);
    auto st = mux.value->client().endpoint().stats();
    EXPECT_EQ(st.DropRel, 0u) << "the relay sent past what the client holds";
    EXPECT_FALSE(mux.value->Dead());
    std::printf("%s: %.1f MiB in %.1f s (%.1f MiB/s); held out of order %llu\n", c.name,
                static_cast<double>(c.bytes) / 1048576.0, took, static_cast<double>(check.got) / 1048576.0 / took,
                static_cast<unsigned long long>(st.OooRel));
    EXPECT_FALSE(s.value->Close());
  }
}

}  // namespace
}  // namespace qx::kq1
