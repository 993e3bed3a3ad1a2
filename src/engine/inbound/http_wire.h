// HTTP proxy request heads: parsing the head a client sends and rewriting it
// for the origin server. Pure functions over text, bounds-checked.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/route/metadata.h"

namespace qx::engine::http {

// Largest request head accepted, request line and headers together.
inline constexpr size_t kMaxHead = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
};

// Where the head ends (just past the blank line), or npos when incomplete.
size_t headEnd(std::string_view data);
// Parses a head (everything up to and including the blank line).
Result<RequestHead> parseRequestHead(std::string_view head);
// "host:port", "[v6]:port", or "host" with the default port.
Result<Destination> parseAuthority(std::string_view authority, uint16_t defaultPort);

// An absolute "http://" target split into the server and the origin-form path.
struct AbsoluteTarget {
  Destination dest;
  std::string authority;  // as written, for the Host header
  std::string path;       // "/..." with the query
};
Result<AbsoluteTarget> parseAbsoluteTarget(std::string_view target);

// The head to send the origin server: origin-form request line, Host set from
// the target, the proxy's own headers removed and the connection closed after
// one exchange (each request may be routed elsewhere).
std::string originHead(const RequestHead& req, const AbsoluteTarget& t);

// A complete short reply: status line, plain-text body, closing the connection.
std::string simpleReply(int status, std::string_view reason, std::string_view body);

}  // namespace qx::engine::http
