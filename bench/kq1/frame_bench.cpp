// Frame sealing and opening against raw AES-256-GCM on the same sizes (the
// framing's own cost), and the endpoint's reliable throughput over an
// in-memory link. Prints the ratios after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "kq1/endpoint.h"
#include "kq1/frame.h"

namespace {

using namespace qx::kq1;

// All three benchmarks use this size, so their times per iteration can be divided directly.
constexpr size_t kPayload = 1200;

// Fixed inputs give the benchmarks the same key material each time; the result carries one key per
// direction, c2s and s2c.
SessionKeys testKeys() {
  Bytes psk{'b', 'e', 'n', 'c', 'h'};
  return deriveKeys(psk, Bytes(16, 1), Bytes(16, 2)).value;
}

// One iteration seals a message and opens it again with the same direction's key. The sequence
// number rises before each use, so the first frame carries 1.
void BM_Kq1SealOpen(benchmark::State& state) {
  auto keys = testKeys();
  Bytes plain(kPayload, 0x5A);
  uint32_t seq = 0;
  for (auto _ : state) {
    auto f = sealFrame(keys.c2s, 7, ++seq, kTypeData, kFlagReliable, plain);
    auto o = openFrame(keys.c2s, f.value);
    benchmark::DoNotOptimize(o.value.payload.data());
  }
  // The payload is counted once per iteration although it is both encrypted and decrypted, so the
  // rate is that of the pair.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Kq1SealOpen);

// The same work with OpenSSL alone: one context per direction, the nonce
// and additional data of the same sizes, no framing, no allocation.
void BM_RawAesGcmSealOpen(benchmark::State& state) {
  // 12 bytes is the default nonce length for GCM, so no call is needed to set it.
  unsigned char key[32] = {1}, iv[12] = {2}, aad[12] = {3}, tag[16];
  std::vector<unsigned char> plain(kPayload, 0x5A), ct(kPayload), back(kPayload);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher and key are set once, outside the timed loop. The calls inside pass null for both and
  // change only the nonce, which keeps key expansion out of the measurement.
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
  uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    // The counter overwrites nonce bytes 5 to 8, giving each message a new nonce, as GCM requires
    // under one key.
    std::memcpy(iv + 5, &seq, 4);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    // A null output buffer marks the input as additional data, which must go in before the
    // payload.
    EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(enc, ct.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc, ct.data() + len, &len);
    // The tag exists only after the final call, so this order is fixed.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
    EVP_DecryptUpdate(dec, back.data(), &len, ct.data(), static_cast<int>(ct.size()));
    // The expected tag has to be set before the final call, which does the comparison and returns
    // 1 on a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    int ok = EVP_DecryptFinal_ex(dec, back.data() + len, &len);
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_RawAesGcmSealOpen);

// Reliable 1200-byte messages from one endpoint to another over a lossless
// in-memory link: sealing, opening, acknowledgement and window handling.
void BM_EndpointReliableThroughput(benchmark::State& state) {
  auto keys = testKeys();
  // Each queue holds the frames written for one endpoint until pump() hands them over. The
  // endpoints' callbacks refer to these locals, so the queues are declared first and outlive them.
  std::deque<Bytes> toB, toA;
  size_t delivered = 0;
  auto make = [&](bool client, std::deque<Bytes>& out) {
    EndpointConfig c;
    c.session = 9;
    c.c2s = keys.c2s;
    c.s2c = keys.s2c;
    c.client = client;
    // The view is copied into the queue because the frame is read later, in pump(); an empty Error
    // reports success.
    c.write = [&out](ByteView f) {
      out.emplace_back(f.begin(), f.end());
      return qx::Error();
    };
    c.onData = [&delivered](bool, Bytes p) { delivered += p.size(); };
    return std::make_shared<Endpoint>(c);
  };
  auto a = make(true, toB);
  auto b = make(false, toA);
  Bytes msg(kPayload, 0x11);
  // One reading serves all calls below, so the time passed to the endpoints stands still during
  // the run.
  Time now = qx::systemClock().now();
  // b goes first because what it writes while handling frames lands in toA, which the second loop
  // then delivers to a in the same call.
  auto pump = [&] {
    while (!toB.empty()) {
      b->handleFrame(openFrame(b->recvKey(), toB.front()).value, now);
      toB.pop_front();
    }
    while (!toA.empty()) {
      a->handleFrame(openFrame(a->recvKey(), toA.front()).value, now);
      toA.pop_front();
    }
  };
  for (auto _ : state) {
    while (errorIs(a->sendReliableAt(msg, now), ErrWindowFull)) pump();
    // Handing frames over once 16 are waiting keeps the queue short; the loop above also pumps
    // whenever the window is full and then retries the same message.
    if (toB.size() >= 16) pump();
  }
  // Delivers what is still queued, after the timed loop has ended, so the byte count includes the
  // last messages.
  pump();
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_EndpointReliableThroughput);

// Keeps each run's time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The time is per iteration. None of the benchmarks sets its own time unit, so the values
    // share one and their ratio needs no conversion.
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Looking up a name that was not run, for example because of a filter, yields 0, and the
    // checks below then leave out its ratio.
    double kq1 = ns_["BM_Kq1SealOpen"], raw = ns_["BM_RawAesGcmSealOpen"], ep = ns_["BM_EndpointReliableThroughput"];
    if (kq1 > 0 && raw > 0)
      std::printf("seal+open of a %zu-byte frame / raw AES-256-GCM: %.2fx\n", kPayload, kq1 / raw);
    if (ep > 0 && raw > 0)
      std::printf("reliable message through two endpoints / raw AES-256-GCM seal+open: %.2fx\n", ep / raw);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of the arguments and must come before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
