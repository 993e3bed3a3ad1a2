#include "engine/controlapi/server.h"

#include <httplib.h>

#include <charconv>
#include <thread>

#include "common/build_info.h"
#include "common/format.h"
#include "engine/controlapi/delay.h"
#include "platform/http_server.h"

namespace qx::engine {

namespace {

constexpr int64_t kMaxDelayTimeoutMs = 60000;

// A few monitors poll this API; a delay test may hold its connection for
// the test's whole time-out.
HttpLimits controlLimits() {
  HttpLimits l;
  l.maxConnections = 256;
  l.maxHeadBytes = 16 * 1024;
  l.headTime = std::chrono::seconds(5);
  l.bodyTime = std::chrono::seconds(5);
  return l;
}

void replyJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(marshalJSON(body), "application/json; charset=utf-8");
}

void replyMessage(httplib::Response& res, int status, const std::string& msg) {
  replyJSON(res, status, Json{{"message", msg}});
}

// The whole string must be a number: "5000" passes, while "50ms" stops early at "m" and is
// refused, as are "+5", "0" and values beyond 64 bits. The output is left untouched on failure.
bool parsePositive(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

// Rounding down instead of towards zero keeps times before 1970 right: 1 ms before the epoch falls
// on day -1 and gives 1969-12-31T23:59:59.999Z, with no negative field.
std::string rfc3339(WallTime t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  return fmt("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
             hms.subseconds().count());
}

Json connectionsJSON(const TrafficSnapshot& s) {
  Json conns = Json::array();
  for (const auto& c : s.connections) {
    const auto& i = c.info;
    conns.push_back(Json{
        {"id", i.id},
        {"metadata",
         {{"network", i.network},
          {"type", i.type},
          {"inbound", i.inboundTag},
          {"sourceIP", i.sourceIP},
          {"sourcePort", i.sourcePort ? std::to_string(i.sourcePort) : ""},
          {"destinationIP", i.destinationIP},
          {"destinationPort", std::to_string(i.destinationPort)},
          {"host", i.host},
          {"processPath", i.processPath}}},
        {"upload", c.upload},
        {"download", c.download},
        {"start", rfc3339(i.start)},
        {"chains", i.chains},
        {"rule", i.rule},
        {"rulePayload", ""},
    });
  }
  return Json{{"uploadTotal", s.uploadTotal}, {"downloadTotal", s.downloadTotal}, {"connections", conns}, {"memory", 0}};
}

ControlServer::ControlServer(std::shared_ptr<Runtime> rt, ControllerOptions opts)
    : rt_(std::move(rt)), opts_(std::move(opts)), srv_(std::make_unique<LimitedHttpServer>(controlLimits())) {}

// Defined here because the header only forward-declares LimitedHttpServer, and the unique_ptr
// needs the full type to delete it.
ControlServer::~ControlServer() = default;

void ControlServer::routes() {
  auto& srv = *srv_;
  Runtime* rt = rt_.get();  // the server never outlives the runtime it holds

  srv.set_keep_alive_timeout(1);  // close() waits for idle keep-alive connections at most this long
  srv.set_read_timeout(5, 0);
  srv.set_payload_max_length(64 * 1024);
  // Without a secret no check is installed and every request goes to the routes. With one, the
  // header must equal "Bearer " plus the secret exactly; Handled ends the request with the 401
  // before a route runs.
  if (!opts_.secret.empty()) {
    std::string want = "Bearer " + opts_.secret;
    srv.set_pre_routing_handler([want](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == want) return httplib::Server::HandlerResponse::Unhandled;
      replyMessage(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    replyMessage(res, 500, "internal error");
  });
  // Also runs for error replies the routes made themselves, so the empty-body test keeps a message
  // such as "proxy ... not found" from being replaced.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) replyMessage(res, 404, "resource not found");
  });

  srv.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    replyJSON(res, 200, Json{{"version", std::string("qx-engine ") + qx::Version}});
  });

  srv.Get("/connections", [rt](const httplib::Request&, httplib::Response& res) {
    replyJSON(res, 200, connectionsJSON(rt->tracker.snapshot()));
  });

  srv.Get(R"(/proxies/([^/]+)/delay)", [rt](const httplib::Request& req, httplib::Response& res) {
    const std::string tag = req.matches[1];
    Outbound* out = rt->outbound(tag);
    if (!out) {
      replyMessage(res, 404, fmt("proxy %q not found", tag));
      return;
    }
    int64_t timeoutMs = 0;
    // A missing parameter reads as an empty string, which parsePositive refuses, so the time-out
    // has no default.
    if (!parsePositive(req.get_param_value("timeout"), &timeoutMs)) {
      replyMessage(res, 400, "timeout must be a positive number of milliseconds");
      return;
    }
    // A larger request is shortened, not refused: 90000 runs as 60000, and the 504 message then
    // names 60000.
    timeoutMs = std::min(timeoutMs, kMaxDelayTimeoutMs);
    const std::string url = req.get_param_value("url");
    if (auto err = validDelayURL(url)) {
      replyMessage(res, 400, fmt("bad url: %s", err.message()));
      return;
    }
    // Runs on the thread that serves this request. The runtime's closing flag and interrupter go
    // along so that a shutdown can reach a test in progress.
    auto r = measureDelay(*out, url, std::chrono::milliseconds(timeoutMs), rt->closing, rt->interrupter);
    // Tested before r.err because a time-out sets both, and would otherwise be answered with 503.
    if (r.timedOut) {
      replyMessage(res, 504, fmt("delay test of %s timed out after %dms", tag, timeoutMs));
      return;
    }
    if (r.err) {
      replyMessage(res, 503, fmt("delay test of %s failed: %s", tag, r.err.message()));
      return;
    }
    replyJSON(res, 200, Json{{"delay", r.delayMs}});
  });
}

Error ControlServer::start() {
  auto at = net::Addr::parse(opts_.address);
  if (!at.ok()) return at.err;
  routes();
  const std::string host = at.value.ip();
  int port = at.value.port();
  // For port 0 the system picks the port and the assignment keeps it, so bound_ later holds the
  // real port and not 0.
  bool ok = port == 0 ? (port = srv_->bind_to_any_port(host)) > 0 : srv_->bind_to_port(host, port);
  if (!ok) {
    // The failed bind left its code behind (the server only closed its socket since).
    int code = net::lastError();
    if (code == 0) return Error::make(fmt("control API: listen tcp %s: address unavailable", opts_.address));
    return net::sysError(fmt("control API: listen tcp %s", opts_.address), code);
  }
  bound_ = net::Addr::fromIP(host, static_cast<uint16_t>(port)).value;
  srv_->widenBacklog();
  // The worker's copy keeps this object alive until the accept loop ends. It needs a shared_ptr
  // owner before start() is called.
  auto self = shared_from_this();
  if (!rt_->workers.spawn([self] {
        bool clean = self->srv_->listen_after_bind();
        if (!self->closed_.load())
          self->rt_->fail(fmt("control API on %s stopped unexpectedly (clean=%v)", self->bound_->toString(), clean));
      })) {
    return Error::make("control API: cannot start its thread");
  }
  // stop() only works on a running server, so wait until it runs.
  for (int i = 0; i < 500 && !srv_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  rt_->logger.infof("control API listening on %s", bound_->toString());
  return {};
}

void ControlServer::close() {
  // Must come before stop(): the accept loop may return at once, and with the flag still false the
  // worker would report a wanted stop to the runtime as a failure.
  closed_.store(true);
  srv_->stop();
}

}  // namespace qx::engine
