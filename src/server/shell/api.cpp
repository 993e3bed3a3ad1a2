#include "server/shell/api.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/build_info.h"
#include "common/format.h"
#include "common/settings.h"
#include "common/trim.h"
#include "platform/http_server.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/shell/envelope.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {
namespace {

std::string lower(std::string s) {
  // The cast is needed: tolower is undefined for the negative values a plain char can hold. Bytes
  // are changed one at a time.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string hostOnly(const std::string& hostPort) {
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    return close == std::string::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  auto colon = hostPort.find(':');
  if (colon != std::string::npos && hostPort.find(':', colon + 1) == std::string::npos)
    return hostPort.substr(0, colon);
  return hostPort;
}

// An IPv4 address counts by its first byte, so the whole 127 block is accepted; of IPv6 only the
// text "::1" is.
bool isLoopbackHost(const std::string& h) {
  std::string host = lower(h);
  if (host == "localhost" || host == "::1") return true;
  auto a = net::Addr::fromIP(host, 0);
  if (!a.ok()) return false;
  auto bytes = a.value.ipBytes();
  return bytes.size() == 4 && bytes[0] == 127;
}

// Constant-time comparison: equal length and bytes; time independent of
// where they differ.
bool sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sets status 200 even for a failure reply. A caller that wants another code must set it after
// this call.
void writeJSON(httplib::Response& res, const Json& v) {
  res.status = 200;
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_content(marshalJSON(v) + "\n", "application/json; charset=utf-8");
}

}  // namespace

// Broken JSON, lists and plain values all become {}, so a handler can look up fields without
// checking the type first. "[1,2]" reads like a request with no fields.
Json decodeBody(const std::string& body) {
  auto parsed = parseJSON(body);
  if (!parsed.ok() || !parsed.value.is_object()) return Json::object();
  return parsed.value;
}

Error checkRequestSource(const std::string& host, bool hasOrigin, const std::string& origin,
                         const std::string& listenHost) {
  if (!host.empty()) {
    std::string h = hostOnly(host);
    if (!isLoopbackHost(h) && lower(h) != lower(listenHost)) return errorf("拒绝请求: Host %q 不是本机地址", host);
  }
  if (!hasOrigin) return {};
  for (const auto& allowed : settings::apiOrigins())
    if (origin == allowed) return {};
  std::string o = lower(origin);
  for (const char* scheme : {"http://", "https://"}) {
    if (o.rfind(scheme, 0) == 0) {
      std::string rest = o.substr(std::string(scheme).size());
      auto slash = rest.find('/');
      if (slash != std::string::npos) rest = rest.substr(0, slash);
      if (isLoopbackHost(hostOnly(rest))) return {};
      break;
    }
  }
  return errorf("拒绝请求: 来源 %q 不是本机页面", origin);
}

Json handleStatus(const Services& s, TunnelState& tunnel, const AdminCheck& isAdmin) {
  TunnelSnapshot snap = tunnel.snapshot();
  HealthView h = s.health();
  Json games = Json::array();
  for (const auto& g : s.gamesRunning()) games.push_back(g);
  Json build{{"commit", BuildCommit},
             {"time", BuildTime},
             {"has_trojan", BuildHasTrojan},
             {"toolchain", BuildToolchain},
             {"tagged", std::string(BuildCommit) != "dev"}};
  return Json{
      {"success", true},
      {"version", Version},
      {"build", build},
      {"singbox", s.coreUp()},
      {"admin", isAdmin()},
      {"sb_pid", platform::processId()},
      {"sb_config", "(内存配置, 不落盘)"},
      {"mode", snap.runningMD},
      {"ports_reported", s.reportedCount()},
      {"games_running", games},
      {"wg_ready", snap.wgReady},
      {"wg_error", snap.wgErr},
      {"control_plane_failure", s.controlPlaneFailure(snap.wgErr)},
      {"chan_mode", snap.chanMode},
      {"warp_endpoint", s.warpStatus()},
      {"chan_pref", s.chanPrefStatus()},
      {"tunnel_ok", h.ok},
      {"tunnel_ms", h.delayMs > 0 ? Json(h.delayMs) : Json(nullptr)},
      {"tunnel_stale", h.stale},
      {"tunnel_state", h.state},
      {"tunnel_not_connected", h.notConnected},
      {"tunnel_reason", h.reason},
      {"tunnel_waited", h.waited},
      {"tunnel_quality", h.quality},
      {"game_flow", s.gameFlow()},
      {"game_conn_events", s.gameConnEvents()},
      {"internet_ok", s.internetOK()},
  };
}

Json handleLog() {
  auto lines = logLines();
  // "log" carries only the tail, "lines" everything kept. With 250 lines and a limit of 200, say,
  // joining starts at index 50.
  size_t from = lines.size() > logTailLines ? lines.size() - logTailLines : 0;
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) text += '\n';
    text += lines[i];
  }
  return Json{{"success", true}, {"log", text}, {"lines", lines}};
}

Json handleSetToken(TunnelState& ts, const Json& req) {
  std::string token = trimBlanks(jsonStr(req, "token"));
  if (token.empty()) return fail("token 不能为空");
  std::string old = ts.currentToken();
  if (old.empty()) return fail("后端尚未收到过 token, 请先 /api/start 连接");
  ts.setToken(token);
  if (sameToken(token, old)) logMsg("[TOKEN] 收到 /api/token, 与现有相同, 未作废缓存");
  else logMsg("[TOKEN] 收到 /api/token, 已更新并作缓存 (隧道与内核不动)");
  return ok("登录态已更新");
}

Json ControlAPI::handleQuit() {
  std::call_once(quitOnce_, [this] {
    quitting_ = true;
    quitThread_ = std::thread([this] { quitSequence(); });
  });
  return ok("服务器退出中");
}

void ControlAPI::quitSequence() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the reply reach the client
  const Services& s = services_;
  s.stopServices();
  s.stopHealthMonitor();
  s.stopDNSForwarder();
  logMsg("[EXIT] 收到 /api/quit, 进程退出");
  closeLog();
  // The serving returns once the requests in flight are answered; the
  // program then ends its loops and returns from main.
  stop();
}

Json handleStartWG(const Json&) { return fail("隧道接口启动尚未实现 (隧道已由 sing-box endpoint 承载)"); }
Json handleStopWG(const Json&) { return fail("隧道接口停止尚未实现 (隧道已由 sing-box endpoint 承载)"); }

// The desktop client keeps one connection and polls; request bodies are at
// most maxBodyBytes (the rest is drained within the body's time limit).
HttpLimits apiLimits() {
  HttpLimits l;
  l.maxConnections = 512;
  l.maxHeadBytes = 64 * 1024;
  l.headTime = std::chrono::seconds(10);
  l.bodyTime = std::chrono::seconds(30);
  return l;
}

ControlAPI::ControlAPI(const Services& services, TunnelState& tunnel, AdminCheck isAdmin)
    : services_(services),
      tunnel_(tunnel),
      isAdmin_(std::move(isAdmin)),
      server_(std::make_unique<LimitedHttpServer>(apiLimits())) {
  auto& svr = *server_;
  // The library's default also sets port sharing, which would let a second
  // instance listen beside the first instead of failing.
  // Headers and body are separate writes: without no-delay the body waits
  // for the peer's delayed acknowledgement.
  svr.set_socket_options([](socket_t sock) {
    net::applyListenerOptions(static_cast<net::Socket::Handle>(sock));
    net::setNoDelay(static_cast<net::Socket::Handle>(sock));
  });
  svr.set_read_timeout(5, 0);  // the limit for a request's header lines
  svr.set_write_timeout(0, 0);
  // A polling client keeps its connection: no reconnect every few requests.
  svr.set_keep_alive_max_count(10000);

  using PostHandler = std::function<Json(const Json&)>;
  static const std::map<std::string, std::function<PostHandler(ControlAPI&)>> postRoutes = {
      {"/api/start", [](ControlAPI& api) { return api.services_.start; }},
      {"/api/token",
       [](ControlAPI& api) { return PostHandler([&api](const Json& req) { return handleSetToken(api.tunnel_, req); }); }},
      {"/api/stop", [](ControlAPI& api) { return api.services_.stop; }},
      {"/api/quit", [](ControlAPI& api) { return PostHandler([&api](const Json&) { return api.handleQuit(); }); }},
      {"/api/start_sb", [](ControlAPI& api) { return api.services_.startSB; }},
      {"/api/stop_sb", [](ControlAPI& api) { return api.services_.stopSB; }},
      {"/api/repair", [](ControlAPI& api) { return api.services_.repair; }},
      {"/api/start_wg", [](ControlAPI&) { return PostHandler(handleStartWG); }},
      {"/api/stop_wg", [](ControlAPI&) { return PostHandler(handleStopWG); }},
  };
  static const std::map<std::string, std::function<Json(ControlAPI&)>> getRoutes = {
      {"/api/status", [](ControlAPI& api) { return handleStatus(api.services_, api.tunnel_, api.isAdmin_); }},
      {"/api/log", [](ControlAPI&) { return handleLog(); }},
  };

  // Every known path passes the source checks and the method rule here,
  // before any body is read; unknown paths fall through to 404. A request
  // without Content-Length or chunked encoding has no body: it is answered
  // here too, or the server would wait for the peer to close.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    bool isGet = getRoutes.count(req.path) > 0, isPost = postRoutes.count(req.path) > 0;
    if (!isGet && !isPost) {
      if (hasBody) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    // An unread body would spoil the next request on this connection.
    if (hasBody) res.set_header("Connection", "close");
    Error refused = checkRequestSource(req.get_header_value("Host"), req.has_header("Origin"),
                                       req.get_header_value("Origin"), listenHost_);
    if (refused) {
      writeJSON(res, fail(refused.message()));
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if ((isGet && req.method != "GET") || (isPost && req.method != "POST")) {
      writeJSON(res, fail("未知接口: " + req.path));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (isPost && !hasBody) {
      writeJSON(res, postRoutes.at(req.path)(*this)(Json::object()));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hasBody) res.headers.erase("Connection");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const auto& [path, handler] : getRoutes) {
    auto h = handler;
    svr.Get(path, [this, h](const httplib::Request&, httplib::Response& res) { writeJSON(res, h(*this)); });
  }
  for (const auto& [path, handler] : postRoutes) {
    auto get = handler;
    svr.Post(path, [this, get](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string body;
      if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
      } else {
        // At most maxBodyBytes count; the rest is drained and dropped.
        reader([&body](const char* data, size_t len) {
          if (body.size() < maxBodyBytes) body.append(data, std::min(len, maxBodyBytes - body.size()));
          return true;
        });
      }
      writeJSON(res, get(*this)(decodeBody(body)));
    });
  }
}

ControlAPI::~ControlAPI() {
  stop();
  if (quitThread_.joinable()) quitThread_.join();
}

// Returns the port actually bound, which matters for port 0, where the system picks one. The last
// colon separates the port, so a bracketed v6 host keeps its own colons.
Result<int> ControlAPI::bind(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errorf("listen tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText = addr.substr(colon + 1);
  // Length and digits are tested before the conversion, so stol sees at most 99999 and neither it
  // nor the later stoi can throw.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(portText) > 65535)
    return errorf("listen tcp %s: invalid port", addr);
  // Stored before binding because the source check compares the Host header with it. An empty
  // host, as in ":8080", means loopback and not every interface.
  listenHost_ = host.empty() ? "127.0.0.1" : host;
  int port = std::stoi(portText);
  if (port == 0) {
    int got = server_->bind_to_any_port(listenHost_);
    if (got < 0) return errorf("listen tcp %s: bind: %s", addr, platform::errnoText(errno));
    static_cast<LimitedHttpServer&>(*server_).widenBacklog();
    return got;
  }
  // bind_to_port reports only true or false, so errno is cleared first; otherwise a value left by
  // an earlier call could be given as the cause.
  errno = 0;
  if (!server_->bind_to_port(listenHost_, port))
    return errorf("listen tcp %s: bind: %s", addr, errno ? platform::errnoText(errno) : "cannot bind");
  // Done after a successful bind, when there is a socket to widen.
  static_cast<LimitedHttpServer&>(*server_).widenBacklog();
  return port;
}

// Blocks for as long as the server runs.
Error ControlAPI::serveBound() {
  if (!server_->listen_after_bind()) return Error::make("http: Server closed");
  return {};
}

// A failed bind returns at once, without entering the blocking loop.
Error ControlAPI::serve(const std::string& addr) {
  auto bound = bind(addr);
  if (!bound.ok()) return bound.err;
  return serveBound();
}

// Makes the blocking listen in serveBound return, so it is meant to be called from another thread.
void ControlAPI::stop() {
  if (server_) server_->stop();
}

}  // namespace qx::server
