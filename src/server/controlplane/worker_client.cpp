#include "server/controlplane/worker_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/build_info.h"
#include "common/clock.h"
#include "common/format.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/settings.h"
#include "platform/tls_roots.h"
#include "server/config/text_rules.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/relay_params.h"
#include "server/controlplane/reply_decoding.h"
#include "server/controlplane/url_check.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string cutBytes(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

std::string hexLower(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0x0f];
  }
  return out;
}

// The request with the common headers, signed as made at signedAt; POST bodies are JSON.
Result<HttpRequest> workerRequest(const std::string& base, const std::string& method, const std::string& token,
                                  const std::string& path, std::string body, size_t maxBody, WallTime signedAt) {
  HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (Error e = checkRequestURL(req.url)) return e;
  req.maxBody = maxBody;
  req.addStoreRoots = platform::addSystemStoreRoots;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("User-Agent", std::string("Quarix/") + Version);
  for (auto& h : signHeaders(token, path, signedAt)) req.headers.push_back(std::move(h));
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  return req;
}

// The transport failures that mean "no control plane here", worded as the
// transport reports them or by their kind.
bool unreachable(const HttpResult& r) {
  const std::string& t = r.err.message();
  for (const char* s : {"no such host", "connect", "Connection", "dial tcp"})
    if (t.find(s) != std::string::npos) return true;
  return r.failure == HttpFailure::Resolve || r.failure == HttpFailure::Refused || r.failure == HttpFailure::Unreachable;
}

struct ConfigReply {
  bool ok = false;
  std::string error;
  nodeInfo node;
  std::optional<tlsChannelCfg> trojan, hy2;
  std::optional<kq1Cfg> kq1;
  std::vector<gameEntry> games;
};

Error decodeTLSChannel(const Record& rec, std::string_view field, std::optional<tlsChannelCfg>& out) {
  auto obj = objectField(rec, field);
  if (!obj.ok()) return obj.err;
  // A missing object is no error. out stays empty, which applyChannelParams takes as a channel to
  // clear.
  if (!obj.value) return {};
  tlsChannelCfg c;
  const Record& o = *obj.value;
  if (Error e = readField(o, "server", c.Server)) return e;
  if (Error e = readField(o, "port", c.Port)) return e;
  if (Error e = readField(o, "password", c.Password)) return e;
  if (Error e = readField(o, "server_name", c.ServerName)) return e;
  if (Error e = readField(o, "insecure", c.Insecure)) return e;
  // Assigned after all fields were read, so a failed decode leaves out untouched.
  out = c;
  return {};
}

Result<ConfigReply> decodeConfigReply(const std::string& body) {
  auto parsed = parseReply(body);
  if (!parsed.ok()) return parsed.err;
  const Record& rec = parsed.value;
  ConfigReply r;
  // Only carried along here: fetchGames judges the flag once the whole reply has decoded, so a
  // malformed reply is reported as a parse failure even when ok is false.
  if (Error e = readField(rec, "ok", r.ok)) return e;
  if (Error e = readField(rec, "error", r.error)) return e;
  auto node = objectField(rec, "node");
  if (!node.ok()) return node.err;
  if (node.value)
    if (Error e = decodeNode(*node.value, r.node)) return e;
  if (Error e = decodeTLSChannel(rec, "trojan", r.trojan)) return e;
  if (Error e = decodeTLSChannel(rec, "hysteria2", r.hy2)) return e;
  auto kq1 = objectField(rec, "kq1");
  if (!kq1.ok()) return kq1.err;
  if (kq1.value) {
    kq1Cfg k;
    if (Error e = readField(*kq1.value, "relay", k.Relay)) return e;
    if (Error e = readField(*kq1.value, "psk", k.PSK)) return e;
    if (Error e = readField(*kq1.value, "default", k.Default)) return e;
    r.kq1 = k;
  }
  auto games = recordsField(rec, "games");
  if (!games.ok()) return games.err;
  for (const Record* g : games.value) {
    gameEntry e;
    if (Error err = decodeGame(*g, e)) return err;
    r.games.push_back(std::move(e));
  }
  return r;
}

// Stores (or clears) the channel parameters of a good reply.
void applyChannelParams(ChannelParams& params, const ConfigReply& r) {
  if (r.trojan && !r.trojan->Password.empty() && !r.trojan->Server.empty()) {
    const auto& t = *r.trojan;
    params.trojan.set(t);
    logMsg("[TJ] 收到 Trojan 备份通道: %s:%d (insecure=%v)", t.Server, t.Port, t.Insecure);
  } else {
    params.trojan.clear();
  }
  if (r.hy2 && !r.hy2->Password.empty() && !r.hy2->Server.empty()) {
    const auto& h = *r.hy2;
    params.hy2.set(h);
    logMsg("[HY2] 收到 Hysteria2 通道: %s:%d (UDP, 无 TCP 队头阻塞)", h.Server, h.Port);
  } else {
    params.hy2.clear();
  }
  if (r.kq1 && !r.kq1->Relay.empty() && !r.kq1->PSK.empty()) {
    params.relay.setKQ1Params(r.kq1->Relay, r.kq1->PSK, r.kq1->Default);
    logMsg("[KQ1] 收到自研协议通道参数: 中继 %s (共享密钥已下发)", r.kq1->Relay);
  } else {
    params.relay.clearKQ1Params();
  }
  params.relay.syncKQ1DefaultPref();
}

// The body is cut to a number of bytes chosen by the caller, which keeps a long error page out of
// messages and logs.
Error httpStatusError(long status, const std::string& body, size_t cut) {
  return errorf("Worker HTTP %d: %s", status, cutBytes(body, cut));
}

}  // namespace

std::string WorkerClient::workerBase() const {
  std::lock_guard<std::mutex> l(mu_);
  if (baseOverride_) return *baseOverride_;
  return trimTrailingSlashes(settings::workerURL());
}

Error WorkerClient::setWorkerBase(const std::string& raw) {
  if (raw.empty()) return {};
  auto parts = parseURL(raw);
  if (!parts.ok() || parts.value.scheme.empty() || parts.value.host.empty()) return errorf("面板地址无效: %s", raw);
  if (toLowerText(parts.value.scheme) != "https" && !isLocalHost(parts.value.host))
    return errorf("面板地址无效: %s", raw);
  std::lock_guard<std::mutex> l(mu_);
  baseOverride_ = trimTrailingSlashes(raw);
  return {};
}

std::vector<std::pair<std::string, std::string>> signHeaders(const std::string& token, const std::string& path,
                                                             WallTime at) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::string ts = std::to_string(secs);
  std::string msg = ts + "\n" + path;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &macLen);
  return {{"X-QX-VER", Version}, {"X-QX-TS", ts}, {"X-QX-SIGN", hexLower(mac, macLen)}};
}

FetchResult WorkerClient::fetchGames(ChannelParams& params, const std::string& token) const {
  FetchResult out;
  if (token.empty()) {
    out.message = "未设置 Token, 请先在客户端登录";
    return out;
  }
  auto req = workerRequest(workerBase(), "GET", token, pathWGConfig, "", workerBodyLimit, clock_.wallNow());
  if (!req.ok()) {
    out.message = "构造请求失败: " + req.err.message();
    return out;
  }
  HttpResult res = httpDo(req.value);
  if (!res.ok()) {
    if (unreachable(res)) {
      out.ok = true;
      out.message = "使用本地配置 (Worker 不可达)";
    } else {
      out.message = "拉取配置失败: " + res.err.message();
    }
    return out;
  }
  const auto& resp = res.response;
  if (resp.status == 404) {
    out.ok = true;
    out.message = "使用本地配置 (Worker API 未部署)";
    return out;
  }
  if (resp.status != 200) {
    out.message = httpStatusError(resp.status, resp.body, 100).message();
    return out;
  }
  auto reply = decodeConfigReply(resp.body);
  if (!reply.ok()) {
    out.message = "响应解析失败: " + reply.err.message();
    return out;
  }
  if (!reply.value.ok) {
    out.message = "Worker 返回错误: " + (reply.value.error.empty() ? std::string("未知错误") : reply.value.error);
    return out;
  }
  applyChannelParams(params, reply.value);
  out.ok = true;
  out.message = "配置已更新";
  out.node = reply.value.node;
  out.games = std::move(reply.value.games);
  return out;
}

namespace {

// A POST to the control plane; the body of its 200 reply, else the error.
Result<std::string> postToWorker(const std::string& base, const std::string& token, const std::string& path,
                                 std::string body, size_t limit, WallTime signedAt) {
  auto req = workerRequest(base, "POST", token, path, std::move(body), limit, signedAt);
  if (!req.ok()) return req.err;
  HttpResult res = httpDo(req.value);
  if (!res.ok()) return res.err;
  if (res.response.status != 200) return httpStatusError(res.response.status, res.response.body, 120);
  return std::move(res.response.body);
}

}  // namespace

Result<wgConfig> WorkerClient::registerPeer(const std::string& token, const std::string& pub) const {
  if (token.empty()) return Error::make("未设置 Token");
  std::string body = "{\"pubkey\":";
  appendJSONString(body, pub);
  body += "}";
  auto reply = postToWorker(workerBase(), token, pathRegister, std::move(body), workerBodyLimit, clock_.wallNow());
  if (!reply.ok()) return reply.err;
  auto parsed = parseReply(reply.value);
  if (!parsed.ok()) return parsed.err;
  bool okFlag = false;
  if (Error e = readField(parsed.value, "ok", okFlag)) return e;
  auto wg = objectField(parsed.value, "wg");
  if (!wg.ok()) return wg.err;
  if (!wg.value) return Error::make("Worker 未返回隧道参数");
  wgConfig cfg;
  if (Error e = decodeWGConfig(*wg.value, cfg)) return e;
  return cfg;
}

Error WorkerClient::reportPorts(const std::string& token, const std::vector<portReport>& reports) const {
  if (token.empty()) return Error::make("未设置 Token");
  // Fields in record order, as the control plane's other clients write them.
  std::string body = "{\"reports\":[";
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i) body += ',';
    body += "{\"process\":";
    appendJSONString(body, reports[i].Process);
    body += ",\"port\":";
    appendJSONString(body, reports[i].Port);
    body += '}';
  }
  body += "]}";
  auto reply = postToWorker(workerBase(), token, pathReportPorts, std::move(body), reportBodyLimit, clock_.wallNow());
  if (!reply.ok()) return reply.err;
  auto parsed = parseReply(reply.value);
  bool okFlag = false;
  std::string error;
  std::vector<std::string> promoted;
  int64_t accepted = 0;
  Error decodeErr = parsed.err;
  if (!decodeErr) decodeErr = readField(parsed.value, "ok", okFlag);
  if (!decodeErr) decodeErr = readField(parsed.value, "accepted", accepted);
  if (!decodeErr) decodeErr = readField(parsed.value, "promoted", promoted);
  if (!decodeErr) decodeErr = readField(parsed.value, "error", error);
  if (decodeErr) return errorf("响应解析失败: %w", decodeErr);
  if (!okFlag) return errorf("Worker 拒绝: %s", error.empty() ? std::string("未知错误") : error);
  if (!promoted.empty()) logMsg("[LEARN] 端口已转正: %s", promoted);
  return {};
}

bool registerFailureIsControlPlane(const std::string& text) {
  if (text.empty()) return false;
  std::string t = toLowerText(text);
  constexpr std::array<std::string_view, 14> marks = {"no such host", "getaddrinfo", "lookup ", "dial tcp",
                                                      "connection refused", "tls handshake", "worker http",
                                                      "worker 返回错误", "worker 不可达",
                                                      // The same failures as this program's HTTP transport words them.
                                                      "could not resolve host", "failed to connect", "couldn't connect",
                                                      "connection timed out", "ssl_connect"};
  for (std::string_view m : marks)
    if (t.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace qx::server
