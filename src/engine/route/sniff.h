// Sniffing: what the first bytes of a connection say about it. TLS gives the
// server name of its ClientHello, HTTP the Host of its request, a UDP
// datagram that parses as a DNS query the queried name. Every parser checks
// its bounds; bytes that say nothing give an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::engine::route {

struct Sniffed {
  std::string protocol;  // "tls", "http", "dns"; empty when nothing was recognised
  std::string domain;    // lower case, without port; may be empty
};

enum class SniffState { Done, NeedMore };

// TLS: a ClientHello in the first record. NeedMore while the record is incomplete.
SniffState sniffTls(const uint8_t* data, size_t len, Sniffed* out);
// HTTP/1: a request line with a known method, then the Host header.
SniffState sniffHttp(const uint8_t* data, size_t len, Sniffed* out);
// DNS over UDP: a standard query with one question.
void sniffDns(const uint8_t* data, size_t len, Sniffed* out);

// The first stream bytes of a TCP connection (TLS or HTTP).
SniffState sniffStream(const uint8_t* data, size_t len, Sniffed* out);

}  // namespace qx::engine::route
