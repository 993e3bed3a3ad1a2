// HTTP proxy request heads as the mixed inbound receives them: where the head
// ends, the request line and headers, CONNECT authorities, absolute targets,
// and the head rewritten for the origin server, which must itself parse as a
// request head for the same server.
#include "engine/inbound/http_wire.h"
#include "fuzz.h"

namespace {

using namespace qx::engine;
using namespace qx::engine::http;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint16_t defaultPort = in.flag() ? 80 : 0;
  const std::string text = in.text(in.left());
  const std::string_view data_(text);
  const size_t end = headEnd(data_.substr(0, std::min(data_.size(), kMaxHead)));
  if (end == std::string_view::npos) {
    (void)parseAuthority(data_, defaultPort);  // a CONNECT target on its own: any answer, but no crash
    return 0;
  }
  auto req = parseRequestHead(data_.substr(0, end));
  if (!req.ok()) return 0;
  if (req.value.method == "CONNECT") {
    auto d = parseAuthority(req.value.target, 0);
    if (d.ok() && d.value.port == 0) qx::fuzz::fail("a CONNECT authority without a port");
    return 0;
  }
  auto t = parseAbsoluteTarget(req.value.target);
  if (!t.ok()) return 0;
  if (t.value.path.empty() || t.value.path.front() != '/') qx::fuzz::fail("origin path does not start with /");
  const std::string head = originHead(req.value, t.value);
  if (headEnd(head) != head.size()) qx::fuzz::fail("the origin head does not end where it should");
  auto again = parseRequestHead(head);
  if (!again.ok()) qx::fuzz::fail("the origin head does not parse");
  if (again.value.method != req.value.method || again.value.target != t.value.path)
    qx::fuzz::fail("the origin head changed the request");
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  out.push_back({"get-absolute",
                 Script().u8(1).raw("GET http://example.org:8080/path?q=1#frag HTTP/1.1\r\nHost: example.org\r\n"
                                    "Proxy-Connection: keep-alive\r\nConnection: x-hop, close\r\nX-Hop: 1\r\n"
                                    "User-Agent: fuzz\r\n\r\nbody")});
  out.push_back({"connect", Script().u8(0).raw("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n")});
  out.push_back({"post-userinfo",
                 Script().u8(1).raw("POST http://user:pw@10.0.0.1/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n")});
  out.push_back({"authority", Script().u8(1).raw("example.org:443")});
  // The head the core sends on, as a client would send it again.
  auto req = parseRequestHead("GET http://a.example/x HTTP/1.1\r\nAccept: */*\r\n\r\n").value;
  auto t = parseAbsoluteTarget(req.target).value;
  out.push_back({"origin-form", Script().u8(1).raw(originHead(req, t))});
  return out;
}
