/*
 * Runs the far ends that the exit's tests talk to and makes the data they compare. Hy2Server
 * launches the server program as a child process, reads its port from its output and answers
 * questions from its log file. BulkServer takes plain TCP on loopback, with one acceptor thread
 * and a worker thread per connection; uploadThrough and downloadThrough are the client halves of
 * its protocol. The sending end generates bytes with bulkPattern and the receiving end hashes
 * them, so a transfer is checked against bulkDigest without keeping a copy of the data.
 */
#include "hy2_peer.h"

#include <openssl/evp.h>

#include <cstring>
#include <sstream>

#include "common/format.h"

namespace qx::engine::testing {

using namespace std::chrono_literals;

// The arguments are kept in members because restart() passes them back in, with port_ as the port.
// With port 0 the number is not known beforehand, so it is read from the server's output below.
Error Hy2Server::start(const std::string& dir, const CertFiles& cert, Options o, int port) {
  stop();
  dir_ = dir;
  cert_ = cert;
  opts_ = o;
  logPath_ = dir + "/hy2server.log";
  std::vector<std::string> args = {"-cert",
                                   cert.cert,
                                   "-key",
                                   cert.key,
                                   "-password",
                                   o.password,
                                   "-listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-log",
                                   logPath_,
                                   "-udp=" + std::string(o.udp ? "true" : "false"),
                                   "-rx",
                                   o.rx};
  proc_ = std::make_unique<qx::testing::Proc>(qx::testing::binPath("hy2server"), args);
  if (!proc_->started()) return Error::make("hy2server: " + proc_->startError());
  if (!proc_->waitFor("listening on", 20s)) return Error::make("hy2server did not start: " + proc_->output());
  std::string out = proc_->output();
  auto at = out.find("listening on ");
  auto colon = out.find_last_of(':', out.find('\n', at));
  port_ = std::atoi(out.c_str() + colon + 1);
  if (port_ <= 0) return Error::make("hy2server: no port in " + out);
  return {};
}

void Hy2Server::stop() {
  if (!proc_) return;
  // Waiting for the exit after the kill means the old process has let go of its port before
  // restart() asks for it again. port_ and the options stay set for that.
  proc_->kill();
  proc_->waitExit();
  proc_.reset();
}

std::string Hy2Server::log() const { return logPath_.empty() ? "" : qx::testing::readFile(logPath_); }

size_t Hy2Server::count(const std::string& text) const {
  std::istringstream in(log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

void bulkPattern(uint64_t offset, uint8_t* out, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // Each aligned group of 8 offsets shares one mixed 64-bit word, and the place within the group
    // picks the byte, lowest first. Offset 10 is word 1, byte 2, so it takes bits 16 to 23. Only
    // the offset matters, so chunks of different sizes join into the same stream.
    uint64_t x = (offset + i) / 8;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    out[i] = static_cast<uint8_t>(x >> (((offset + i) % 8) * 8));
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const uint8_t* p, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n); }
std::string Sha256::hex() {
  unsigned char md[32];
  unsigned len = 0;
  // Finalising ends the hash: call hex() once, with no update() after it.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += digits[md[i] >> 4], s += digits[md[i] & 15];
  return s;
}

std::string bulkDigest(uint64_t len) {
  Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t off = 0; off < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - off));
    bulkPattern(off, buf.data(), n);
    h.update(buf.data(), n);
    off += n;
  }
  return h.hex();
}

BulkServer::BulkServer() {
  auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  if (!l.ok()) return;
  listener_ = std::move(l.value);
  port_ = listener_.localAddr().value.port();
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = net::tcpAccept(listener_);
      if (!c.ok() || stopping_) return;
      ++connections_;
      std::lock_guard<std::mutex> lk(mu_);
      workers_.emplace_back([this, s = std::make_shared<net::Socket>(std::move(c.value))]() mutable {
        serve(std::move(*s));
      });
    }
  });
}

BulkServer::~BulkServer() {
  // The flag goes up before the shutdown wakes the acceptor, so its loop sees it and returns. With
  // the acceptor joined first, workers_ can no longer grow while its threads are joined.
  stopping_ = true;
  listener_.shutdownBoth();
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& w : workers_) w.join();
}

void BulkServer::serve(net::Socket c) {
  if (c.setRecvTimeout(60s) || c.setSendTimeout(60s)) return;  // the client sees the connection end
  uint8_t cmd = 0;
  if (c.recvExact(&cmd, 1)) return;
  std::vector<uint8_t> buf(1 << 16);
  if (cmd == 'U') {
    Sha256 h;
    for (;;) {
      auto n = c.recvSome(buf.data(), buf.size());
      if (!n.ok()) return;
      if (n.value == 0) break;
      h.update(buf.data(), n.value);
    }
    std::string d = h.hex();
    (void)c.sendAll(d.data(), d.size());  // the client checks the digest it gets
  } else if (cmd == 'D') {
    uint8_t lenBytes[8];
    if (c.recvExact(lenBytes, 8)) return;
    uint64_t len = 0;
    // Each byte shifts the earlier ones up by 8 bits, so 00 00 00 00 04 00 00 00 gives 0x04000000,
    // which is 64 MiB.
    for (uint8_t b : lenBytes) len = len << 8 | b;
    for (uint64_t off = 0; off < len && !stopping_;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - off));
      bulkPattern(off, buf.data(), n);
      if (c.sendAll(buf.data(), n)) return;
      off += n;
    }
  }
  // Ending only the sending side lets the client read up to the end of stream. Closing at once
  // with unread input could make TCP reset the connection and lose the last bytes.
  c.shutdownWrite();
  uint8_t sink[256];
  while (true) {  // until the client closes too
    auto n = c.recvSome(sink, sizeof sink);
    if (!n.ok() || n.value == 0) break;
  }
}

std::string uploadThrough(net::Socket& s, uint64_t len) {
  uint8_t cmd = 'U';
  if (s.sendAll(&cmd, 1)) return "";
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t off = 0; off < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - off));
    bulkPattern(off, buf.data(), n);
    if (s.sendAll(buf.data(), n)) return "";
    off += n;
  }
  s.shutdownWrite();  // the server answers only after our end of stream
  std::string d;
  char tmp[128];
  while (d.size() < 64) {
    auto n = s.recvSome(tmp, sizeof tmp);
    if (!n.ok() || n.value == 0) break;
    d.append(tmp, n.value);
  }
  return d;
}

std::string downloadThrough(net::Socket& s, uint64_t len, uint64_t* got) {
  uint8_t req[9] = {'D'};
  for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  *got = 0;
  if (s.sendAll(req, sizeof req)) return "";
  Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = s.recvSome(buf.data(), buf.size());
    if (!n.ok() || n.value == 0) break;
    h.update(buf.data(), n.value);
    *got += n.value;
  }
  return h.hex();
}

}  // namespace qx::engine::testing
