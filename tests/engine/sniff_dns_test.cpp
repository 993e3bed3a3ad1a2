// DNS messages and sniffing over byte buffers: real protocol bytes where we
// can make them (a ClientHello from OpenSSL itself), and broken ones that
// must give an error or nothing, never a crash.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "engine/dns/message.h"
#include "engine/route/sniff.h"

namespace qx::engine {
namespace {

using route::Sniffed;
using route::SniffState;

// The first flight of a TLS client that asks for `sni` (none when empty).
std::vector<uint8_t> clientHello(const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  SSL_connect(ssl);  // wants to read the reply; the hello is written by then
  std::vector<uint8_t> bytes(BIO_ctrl_pending(out));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Sniff, TlsClientHelloGivesTheServerName) {
  auto hello = clientHello("Play.Game.Test");
  ASSERT_GT(hello.size(), 50u);
  Sniffed s;
  EXPECT_EQ(route::sniffStream(hello.data(), hello.size(), &s), SniffState::Done);
  EXPECT_EQ(s.protocol, "tls");
  EXPECT_EQ(s.domain, "play.game.test");

  Sniffed none;
  auto bare = clientHello("");
  EXPECT_EQ(route::sniffStream(bare.data(), bare.size(), &none), SniffState::Done);
  EXPECT_EQ(none.protocol, "tls");
  EXPECT_EQ(none.domain, "");

  // Every cut of the record asks for more; none reads past the end.
  for (size_t cut = 1; cut < hello.size(); cut += 7) {
    std::vector<uint8_t> part(hello.begin(), hello.begin() + static_cast<long>(cut));
    Sniffed p;
    EXPECT_EQ(route::sniffStream(part.data(), part.size(), &p), SniffState::NeedMore) << cut;
  }
  // Damaged lengths inside a complete record give no name and no crash.
  for (size_t at = 5; at < hello.size(); at += 3) {
    auto bad = hello;
    bad[at] = 0xFF;
    Sniffed b;
    route::sniffStream(bad.data(), bad.size(), &b);
  }
}

TEST(Sniff, HttpHostAndOtherStreams) {
  struct Case {
    std::string bytes;
    SniffState state;
    std::string protocol, domain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: WWW.Game.Test:8080\r\nAccept: */*\r\n\r\n", SniffState::Done, "http", "www.game.test"},
      {"POST /x HTTP/1.1\r\nUser-Agent: a\r\nhost:game.test\r\n\r\nbody", SniffState::Done, "http", "game.test"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", SniffState::Done, "http", ""},
      {"GET / HTTP/1.0\r\n\r\n", SniffState::Done, "http", ""},
      {"GET / HTTP/1.1\r\nHost: game.test\r\n", SniffState::NeedMore, "", ""},
      {"GE", SniffState::NeedMore, "", ""},
      {"SSH-2.0-OpenSSH\r\n", SniffState::Done, "", ""},
      {std::string("\x16\x03\x01\x00", 4), SniffState::NeedMore, "", ""},
      {std::string("\x16\x02\x01\x00\x10", 5), SniffState::Done, "", ""},
  };
  for (const auto& c : cases) {
    Sniffed s;
    auto b = bytesOf(c.bytes);
    EXPECT_EQ(route::sniffStream(b.data(), b.size(), &s), c.state) << c.bytes;
    EXPECT_EQ(s.protocol, c.protocol) << c.bytes;
    EXPECT_EQ(s.domain, c.domain) << c.bytes;
  }
}

TEST(Sniff, DnsQueriesOnly) {
  auto q = dns::buildQuery(7, "Game.Test.", dns::kTypeA);
  ASSERT_TRUE(q.ok());
  Sniffed s;
  route::sniffDns(q.value.data(), q.value.size(), &s);
  EXPECT_EQ(s.protocol, "dns");
  EXPECT_EQ(s.domain, "game.test");

  auto reply = dns::buildReply(q.value.data(), dns::parseQuestion(q.value.data(), q.value.size()).value,
                               dns::kRcodeNoError, {{1, 2, 3, 4}});
  Sniffed r;
  route::sniffDns(reply.data(), reply.size(), &r);
  EXPECT_EQ(r.protocol, "") << "a reply is no query";
  Sniffed g;
  std::vector<uint8_t> game = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF};
  route::sniffDns(game.data(), game.size(), &g);
  EXPECT_EQ(g.protocol, "");
}

TEST(DnsMessage, QueryAnswerRoundTrip) {
  auto q = dns::buildQuery(0xBEEF, "a.game.test", dns::kTypeA);
  ASSERT_TRUE(q.ok());
  auto question = dns::parseQuestion(q.value.data(), q.value.size());
  ASSERT_TRUE(question.ok()) << question.err.message();
  EXPECT_EQ(question.value.id, 0xBEEF);
  EXPECT_EQ(question.value.name, "a.game.test");
  EXPECT_EQ(question.value.type, dns::kTypeA);

  std::vector<std::vector<uint8_t>> ips = {{10, 0, 0, 1}, {10, 0, 0, 2}, std::vector<uint8_t>(16, 1)};
  auto reply = dns::buildReply(q.value.data(), question.value, dns::kRcodeNoError, ips);
  auto a = dns::parseAnswer(reply.data(), reply.size());
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.value.id, 0xBEEF);
  EXPECT_EQ(a.value.rcode, dns::kRcodeNoError);
  EXPECT_EQ(a.value.addresses, (std::vector<std::vector<uint8_t>>{{10, 0, 0, 1}, {10, 0, 0, 2}}))
      << "only records of the asked type";

  auto nx = dns::buildReply(q.value.data(), question.value, dns::kRcodeNXDomain, ips);
  auto n = dns::parseAnswer(nx.data(), nx.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value.rcode, dns::kRcodeNXDomain);
  EXPECT_TRUE(n.value.addresses.empty());
}

TEST(DnsMessage, BadNamesAndBrokenMessagesAreErrors) {
  for (const std::string& name :
       std::vector<std::string>{"", "a..b", std::string(64, 'x') + ".test", std::string(300, 'a')})
    EXPECT_FALSE(dns::buildQuery(1, name, dns::kTypeA).ok()) << name;

  auto q = dns::buildQuery(1, "game.test", dns::kTypeA).value;
  auto reply = dns::buildReply(q.data(), dns::parseQuestion(q.data(), q.size()).value, 0, {{1, 2, 3, 4}});
  // Every truncation of a valid reply is refused, never read past.
  for (size_t cut = 0; cut < reply.size(); ++cut) EXPECT_FALSE(dns::parseAnswer(reply.data(), cut).ok()) << cut;

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"pointer loop", {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}},
      {"label past the end", {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a', 'b'}},
      {"no question", {0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"reserved label bits", {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0, 1}},
      {"answer count beyond data", {0, 1, 0x81, 0x80, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
      {"pointer into the header", {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 2, 0, 1, 0, 1}},
      {"pointer ahead of itself", {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0, 1, 0, 1, 1, 'a', 0}},
      // Back into its own first label, whose bytes then lead past the pointer.
      {"pointer whose name runs past it", {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0xC0, 13, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns::parseAnswer(c.msg.data(), c.msg.size()).ok()) << c.name;
}

// Found by fuzzing: queries whose question name pointed into the header, or
// back into itself and on past its end, were answered with replies (the
// question copied, the header rewritten) that no longer parsed. Such
// questions are refused now; every question that parses gets a reply that does.
TEST(DnsMessage, QuestionsWhoseNamesLeaveTheQuestionAreRefused) {
  const std::vector<uint8_t> intoHeader = {0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x3c, 0x01,
                                           0x01, 0xc0, 0x02, 0x0a, 0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x04, 0x27, 0x61, 0x6d, 0x65, 0x31, 0x78, 0x70, 0x6c};
  EXPECT_FALSE(dns::parseQuestion(intoHeader.data(), intoHeader.size()).ok());
  // A 44-byte label, then a pointer back into that label: read from there, the
  // name runs over the pointer and on through bytes after the question (which
  // end it properly), so the question alone would not hold it.
  std::vector<uint8_t> pastEnd = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 44};
  pastEnd.insert(pastEnd.end(), 44, 0x01);
  pastEnd.insert(pastEnd.end(), {0xc0, 44, 0x00, 0x01, 0x00, 0x01});
  pastEnd.resize(103, 0x01);
  pastEnd.push_back(0);
  EXPECT_FALSE(dns::parseQuestion(pastEnd.data(), pastEnd.size()).ok());
  // A reply naming the question by a pointer back to it still parses.
  auto q = dns::buildQuery(7, "game.test", dns::kTypeA).value;
  auto reply = dns::buildReply(q.data(), dns::parseQuestion(q.data(), q.size()).value, 0, {{1, 2, 3, 4}});
  auto a = dns::parseAnswer(reply.data(), reply.size());
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.value.addresses.size(), 1u);
}

}  // namespace
}  // namespace qx::engine
