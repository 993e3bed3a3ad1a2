/*
 * Checks how a DeviceKeyStore makes, clamps and keeps an X25519 key pair, and how the old
 * plaintext key file is removed when a store is first asked for its key. The fixture points
 * APPDATA at a temporary directory and holds the store in an optional, so a test can swap in a
 * fresh store or one with a scripted random source. The last test runs the server binary with
 * -dumpkey and reads the pair from its output. APPDATA and HOME are process-wide, so the code that
 * sets them also clears or restores them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "common/settings.h"
#include "cp_test_support.h"
#include "server/controlplane/device_key.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;
using namespace qx::testing;

namespace {

// Returns an empty vector when OpenSSL rejects the text. A buffer of s.size() bytes is more than
// enough, since four characters decode to three bytes.
std::vector<uint8_t> fromBase64(const std::string& s) {
  std::vector<uint8_t> out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: 44 characters give n = 33, and the one
  // '=' of a 32-byte key brings that down to 32.
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A trailing odd digit is dropped, and std::stoi throws on a pair such as "zz", so this is meant
// for literals in the tests.
std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A private APPDATA so the legacy key file is looked for in a test directory.
class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("APPDATA", appdata.c_str(), 1); }
  void TearDown() override {
    unsetenv("APPDATA");
    std::filesystem::remove_all(appdata);
  }
  // A member initialiser, so the path is set before SetUp hands it to setenv.
  std::string appdata = tempDir();
  LogCapture log;
  // An optional so that a test can replace the store in place: emplace destroys the old one and
  // passes its arguments to the new one's constructor.
  std::optional<DeviceKeyStore> keys{std::in_place};
};

}  // namespace

// The scalar goes in unclamped: its first byte 0x77 has the low three bits set and its last byte
// 0x2a lacks bit 6. The expected public key comes out only if the X25519 step clamps those bits
// itself.
TEST(X25519, Rfc7748KnownAnswer) {
  auto priv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = x25519PublicKey(priv.data());
  ASSERT_TRUE(pub.ok()) << pub.err.message();
  auto want = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(pub.value, base64Std(want.data(), want.size()));
}

TEST_F(DeviceKeyTest, OnePairPerProcessWellFormedAndClamped) {
  auto a = keys->loadOrCreateKey();
  auto b = keys->loadOrCreateKey();
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.value.priv, b.value.priv);
  EXPECT_EQ(a.value.pub, b.value.pub);
  // Base64 of 32 bytes is ten full groups plus two bytes left over, hence 44 characters with
  // exactly one '=' at the end.
  for (const auto& k : {a.value.priv, a.value.pub}) {
    EXPECT_EQ(k.size(), 44u);
    EXPECT_EQ(k.back(), '=');
    EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
  }
  auto scalar = fromBase64(a.value.priv);
  ASSERT_EQ(scalar.size(), 32u);
  // The stored scalar must already be clamped, not just clamped while in use: low three bits of
  // the first byte clear, top bit of the last byte clear and the bit below it set.
  EXPECT_EQ(scalar[0] & 7, 0);
  EXPECT_EQ(scalar[31] & 0x80, 0);
  EXPECT_EQ(scalar[31] & 0x40, 0x40);
  // Deriving the public key again from the decoded scalar shows that the two halves belong
  // together.
  EXPECT_EQ(x25519PublicKey(scalar.data()).value, a.value.pub);
  // The key is never logged.
  EXPECT_EQ(log.all().find(a.value.priv), std::string::npos);

  keys.emplace();  // stands for a new process
  // A pair lives in its store alone: if it were kept on disk or in a global, the new store would
  // return the old public key.
  EXPECT_NE(keys->loadOrCreateKey().value.pub, a.value.pub);
}

// All ones and all zeros show both directions of clamping: 0xff becomes 0xf8 in the first byte and
// 0x7f in the last, while 0x00 stays 0x00 in the first and becomes 0x40 in the last.
TEST_F(DeviceKeyTest, ClampingOfExtremeScalars) {
  struct Case {
    uint8_t fill;
    uint8_t first, last;
  };
  for (Case c : {Case{0xff, 0xf8, 0x7f}, Case{0x00, 0x00, 0x40}}) {
    // A random source fills len bytes and returns an empty Error for success. This one refers to
    // the loop's c, so the key has to be drawn within the same pass.
    keys.emplace([&](uint8_t* out, size_t len) {
      std::fill(out, out + len, c.fill);
      return Error{};
    });
    auto k = keys->loadOrCreateKey();
    ASSERT_TRUE(k.ok());
    auto s = fromBase64(k.value.priv);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s[0], c.first);
    // Clamping touches just the first and last bytes, so one in between keeps the fill value.
    EXPECT_EQ(s[1], c.fill);
    EXPECT_EQ(s[31], c.last);
  }
}

// A failed draw is remembered like a successful one: the second call returns the same text without
// asking the source again, which is why the count stays at 1.
TEST_F(DeviceKeyTest, RandomFailureIsTheOutcomeOfEveryCall) {
  std::atomic<int> calls{0};
  keys.emplace([&](uint8_t*, size_t) {
    ++calls;
    return Error::make("entropy gone");
  });
  auto k = keys->loadOrCreateKey();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.err.message(), "读取随机数失败: entropy gone");
  EXPECT_EQ(keys->loadOrCreateKey().err.message(), "读取随机数失败: entropy gone");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DeviceKeyTest, ConcurrentFirstCallersShareOnePair) {
  std::atomic<int> calls{0};
  keys.emplace([&](uint8_t* out, size_t len) {
    ++calls;
    // The pause keeps the first caller inside the source long enough for the other threads to ask
    // for the key while it is still being made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // others arrive meanwhile
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i * 7);
    return Error{};
  });
  // Sized before the threads start, so that each one writes to its own element and no reallocation
  // moves them.
  std::vector<std::string> pubs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pubs.size(); ++i)
    threads.emplace_back([&, i] { pubs[i] = keys->loadOrCreateKey().value.pub; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& p : pubs) EXPECT_EQ(p, pubs[0]);
  // Without this check, eight empty strings from a shared failure would also compare equal.
  EXPECT_EQ(pubs[0].size(), 44u);
}

TEST_F(DeviceKeyTest, LegacyFileRemovedAndNeighboursReported) {
  std::string dir = appdata + "/Quarix";
  std::filesystem::create_directories(dir + "/sub.pem");  // a directory: its name still counts
  std::string legacy = dir + "/wg-key.json";
  EXPECT_EQ(legacyKeyFile(), legacy);
  writeFile(legacy, R"({"priv":"old"})");
  // The names probe the match: it wants a lower-case .key or .pem at the very end, so c.PEM,
  // d.key.bak and notes.txt must stay out of the report while e.pem.key is in it.
  for (const char* n : {"b.pem", "a.key", "c.PEM", "d.key.bak", "notes.txt", "e.pem.key"})
    writeFile(dir + "/" + n, "x");

  ASSERT_TRUE(keys->loadOrCreateKey().ok());
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_TRUE(log.has("[KEY] 已删除历史遗留明文私钥: " + legacy)) << log.all();
  // The names come sorted, whatever order the files were created in.
  EXPECT_TRUE(log.has("[KEY] 同目录仍有疑似密钥文件, 请人工确认: [a.key b.pem e.pem.key sub.pem]")) << log.all();
  // Neighbours are only reported for a person to check; nothing but the legacy file is deleted.
  for (const char* n : {"b.pem", "a.key", "c.PEM"}) EXPECT_TRUE(std::filesystem::exists(dir + "/" + n)) << n;

  // Once per process: a file that appears later stays until the next start.
  writeFile(legacy, "{}");
  ASSERT_TRUE(keys->loadOrCreateKey().ok());
  EXPECT_TRUE(std::filesystem::exists(legacy));
}

TEST_F(DeviceKeyTest, LegacyPurgeQuietCases) {
  // Nothing there: nothing logged.
  purgeLegacyKeyFile();
  EXPECT_EQ(log.countContaining("[KEY]"), 0u);

  // Removed with no neighbours: one line only.
  std::filesystem::create_directories(appdata + "/Quarix");
  writeFile(legacyKeyFile(), "{}");
  purgeLegacyKeyFile();
  EXPECT_EQ(log.countContaining("[KEY]"), 1u);

  // Cannot be removed (a non-empty directory in its place): reported, and the key is still made.
  std::filesystem::create_directories(legacyKeyFile() + "/inner");
  // The direct purge calls above did not use up this store's own purge, which still runs on its
  // first key request.
  ASSERT_TRUE(keys->loadOrCreateKey().ok());
  EXPECT_TRUE(log.has("[KEY] 删除历史明文私钥失败: " + legacyKeyFile())) << log.all();
}

TEST_F(DeviceKeyTest, TwoStoresKeepTheirOwnPairs) {
  std::atomic<int> calls{0};
  DeviceKeyStore first([&](uint8_t* out, size_t len) {
    ++calls;
    std::fill(out, out + len, uint8_t{0x11});
    return Error{};
  });
  DeviceKeyStore second([](uint8_t*, size_t) { return Error::make("entropy gone"); });
  // The failure of the second store falls between two calls on the first, so any shared pair,
  // error or source would show up in the checks below.
  auto a = first.loadOrCreateKey();
  auto b = second.loadOrCreateKey();
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(b.err.message(), "读取随机数失败: entropy gone") << "the second store uses its own source";
  EXPECT_EQ(first.loadOrCreateKey().value.pub, a.value.pub);
  EXPECT_EQ(calls.load(), 1) << "the second store's failure left the first's pair alone";
  EXPECT_NE(keys->loadOrCreateKey().value.pub, a.value.pub) << "a third store makes a pair of its own";
}

TEST(LegacyKeyFile, HomeWhenAppDataIsEmpty) {
  // Set but empty is treated like a missing APPDATA, and the path is then built under HOME.
  setenv("APPDATA", "", 1);
  // Saved before it is overwritten, because later tests in the same process read HOME too.
  std::string home = envOr("HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(legacyKeyFile(), "/home/someone/Quarix/wg-key.json");
  setenv("HOME", home.c_str(), 1);
  unsetenv("APPDATA");
}

TEST(DumpKeyMode, PrintsAFreshPairAndRemovesTheLegacyFile) {
  std::string appdata = tempDir();
  std::string root = tempDir();
  std::filesystem::create_directories(appdata + "/Quarix");
  writeFile(appdata + "/Quarix/wg-key.json", "{}");
  std::vector<std::string> pubs;
  // Two separate processes on the same directories must print different pairs, so nothing of the
  // first run's key is reused.
  for (int run = 0; run < 2; ++run) {
    auto r = runProgram(binPath("QuarixServer"), {"-dumpkey", "-root", root}, {"APPDATA=" + appdata});
    ASSERT_EQ(r.status, 0) << r.output;
    // Log lines share the output with the pair, so the JSON is found by its first key and cut at
    // the end of its line.
    size_t at = r.output.find("{\"priv\":");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string line = r.output.substr(at, r.output.find('\n', at) - at);
    auto j = parseJSON(line);
    ASSERT_TRUE(j.ok()) << line;
    ASSERT_EQ(j.value.size(), 2u);
    // Order is checked in the raw text, since looking up the parsed object by name cannot show it.
    EXPECT_LT(line.find("\"priv\""), line.find("\"pub\""));
    std::string priv = j.value["priv"], pub = j.value["pub"];
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(pub.size(), 44u);
    pubs.push_back(pub);
    // Only the first run finds the legacy file, so only its output carries the removal message.
    if (run == 0) {
      EXPECT_NE(r.output.find("[KEY] 已删除历史遗留明文私钥: " + appdata + "/Quarix/wg-key.json"), std::string::npos);
    }
  }
  EXPECT_NE(pubs[0], pubs[1]);
  EXPECT_FALSE(std::filesystem::exists(appdata + "/Quarix/wg-key.json"));
  EXPECT_FALSE(std::filesystem::exists(root + "/qx-server.log"));  // no log file in this mode
  std::filesystem::remove_all(appdata);
  std::filesystem::remove_all(root);
}
