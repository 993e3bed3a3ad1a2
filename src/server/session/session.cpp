#include "server/session/session.h"

#include <cstdlib>
#include <mutex>

#include "server/relay/kq1_channel.h"
#include "server/channel/health_snapshot.h"
#include "server/core/core_host.h"
#include "server/health/monitor.h"
#include "server/learn/port_learner.h"
#include "server/session/background.h"
#include "server/channel/startup_choice.h"
#include "server/config/base_transforms.h"
#include "server/config/channels.h"
#include "server/config/games.h"
#include "server/config/remap.h"
#include "server/config/template.h"
#include "server/config/text_rules.h"
#include "server/controlplane/channel_exits.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/tunnel_params.h"
#include "server/controlplane/warp.h"
#include "server/controlplane/worker_client.h"
#include "server/shell/envelope.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

constexpr char offlineNodeName[] = "进程名游戏测试";

std::string textField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string firstBytes(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

void setWG(TunnelState& ts, bool ready, const std::string& reason) {
  std::lock_guard<std::mutex> l(ts.mu);
  ts.setWGLocked(ready, reason);
}

// Marks the session stopped by the user (stop routes and repair).
void clearSessionStopped(TunnelState& ts) {
  std::lock_guard<std::mutex> l(ts.mu);
  ts.chanMode.clear();
  ts.runningMD.clear();
  ts.stoppedByUser = true;
}

SessionStart refused(std::string reason, std::optional<nodeInfo> node = std::nullopt) {
  return SessionStart{Error::make(std::move(reason)), "", std::move(node), false};
}

// The reply's "node": the node, {"auth_expired": true}, or {}.
Json nodeReply(const SessionStart& s) {
  if (s.authExpired) return Json{{"auth_expired", true}};
  if (!s.node) return Json::object();
  return Json{{"name", s.node->Name}, {"region", s.node->Region}, {"endpoint", s.node->Endpoint}};
}

Json startReply(const SessionStart& s) {
  if (s.err) return failWith(s.err.message(), "node", nodeReply(s));
  return ok(s.message, Json{{"node", nodeReply(s)}});
}

Json coreStartReply(const CoreStart& s) {
  if (!s.err) return ok(s.message);
  if (s.coreRefused)
    return failWith(s.err.message(), "control_plane_failure", registerFailureIsControlPlane(s.err.message()));
  return fail(s.err.message());
}

}  // namespace

SessionHealth sessionHealthOf(Health& health) {
  return SessionHealth{[&health] { return health.record.currentHealth(); },
                       [&health](const healthSnapshot& h) { health.record.setHealth(h); },
                       [&health](const std::string& why) { health.monitor.refreshHealthNow(why); }};
}

SessionSwitchLoop noSwitchLoop() {
  return SessionSwitchLoop{[] {}, [] {}, [] {}};
}

bool kernelModeFromEnv() {
  const char* v = std::getenv("QX_TUNNEL");
  return v && toLowerText(trimSpace(v)) == "kernel";
}

SessionKernelTunnel noKernelTunnel() {
  return SessionKernelTunnel{kernelModeFromEnv,
                             [](const wgConfig&, const std::string&) {
                               return std::make_pair(false, std::string("内核态隧道在此平台不可用"));
                             },
                             [] { return false; },
                             [] { return std::string(); },
                             [](Json&, const std::string&) {},
                             [] { return true; }};
}

Session::Session(TunnelState& tunnel, const ProcessSettings& settings, AdminCheck isAdmin, cmdFunc tools,
                 PortLearner& learner, SessionKernelTunnel kernel, CoreHost& core, BackgroundTasks& tasks,
                 SessionHealth health, SessionSwitchLoop switchLoop, BridgeChild& bridge, const ChannelPreference& pref,
                 ControlPlaneStores stores, std::function<std::string()> dnsForwarderAddr)
    : tunnel_(tunnel),
      settings_(settings),
      isAdmin_(std::move(isAdmin)),
      tools_(std::move(tools)),
      learner_(learner),
      kernel_(std::move(kernel)),
      kernelView_{kernel_.useKernelTunnel,
                  [this] { return kernel_.useKernelTunnel() ? kernel_.iface() : std::string(); }},
      core_(core),
      tasks_(tasks),
      health_(std::move(health)),
      switchLoop_(std::move(switchLoop)),
      bridge_(bridge),
      pref_(pref),
      stores_(stores),
      dnsForwarderAddr_(std::move(dnsForwarderAddr)) {}

// Step 7: the WireGuard exit, or the reason it is missing. Returns the
// target tag of the "wg" channel.
std::string Session::attachWireGuard(Json& doc) {
  std::string target = tagWGEndpoint;
  auto wg = wgTunnelParams(stores_.worker, stores_.deviceKey, tunnel_, settings_.localCfgPath);
  if (!wg) {
    std::string reason;
    {
      auto& ts = tunnel_;
      std::lock_guard<std::mutex> l(ts.mu);
      reason = ts.wgErr;
    }
    if (reason.empty()) reason = "未注册";
    std::string aside = registerFailureIsControlPlane(reason)
                            ? " | 注意: 控制面联系不上(DNS/网络/Worker), 不是隧道或 UDP 的问题"
                            : "";
    logMsg("[WG] 隧道不可用(%s) -> 改走直连%s", reason, aside);
    return target;
  }
  if (wg->Local) {
    logMsg("[WG] 离线模式: 沿用配置内已带的 tunnel endpoint");
    return target;
  }
  const SessionKernelTunnel& kernel = kernel_;
  if (kernel.useKernelTunnel()) {
    auto key = stores_.deviceKey.loadOrCreateKey();
    if (!key.ok()) {
      logMsg("[WG] 取私钥失败(%v) -> 改走直连", key.err);
      setWG(tunnel_, false, firstBytes(key.err.message(), 120));
      return target;
    }
    auto [installed, why] = kernel.install(*wg, key.value.priv);
    if (!installed) {
      logMsg("[WG] 内核态隧道安装失败(%s) -> 改走直连", why);
      setWG(tunnel_, false, firstBytes(why, 120));
      return target;
    }
    std::string iface = kernel.iface();
    kernel.applyKernelOutbound(doc, iface);
    logMsg("[WG] 内核态隧道就绪, 游戏流量走 %s (bind %s)", tagWGKernel, iface);
    return tagWGKernel;
  }
  stores_.warp.injectWarpEndpoint(doc);
  BuiltDocument built = buildWGEndpoint(stores_.deviceKey, stores_.channelParams, doc, wg);
  doc = std::move(built.doc);
  if (built.err) {
    logMsg("[WG] endpoint 装配失败(%s) -> 改走直连", built.err.message());
    setWG(tunnel_, false, "");
  } else {
    logMsg("[WG] 隧道就绪: %s -> %s:%d", wg->WGIP, wg->Endpoint.Host, wg->Endpoint.Port);
  }
  return target;
}

// Step 11: monitors after a successful start.
void Session::afterStart(const Json& doc, const std::vector<gameEntry>& games) {
  health_.setHealth(healthSnapshot{.Stale = true});
  switchLoop_.verifyStartup();
  // The tasks get their own copy of the operation, not this object.
  auto refresh = health_.refreshHealthNow;
  tasks_.run([refresh] { refresh("连接后立即刷新"); });
  bool directWindow;
  {
    auto& ts = tunnel_;
    std::lock_guard<std::mutex> l(ts.mu);
    directWindow = !ts.wantChan.empty() && ts.chanMode == "direct";
  }
  if (directWindow) tasks_.run([refresh] { refresh("直连窗口刷新(切隧道前)"); });
  switchLoop_.resetRun();
  switchLoop_.ensureRunning();
  if (!settings_.localCfgPath.empty()) {
    logMsg("[OFFLINE] 本地测试按进程名匹配当前选中游戏, 跳过端口学习/上报");
  } else {
    learner_.startPortLearner(doc, gameNameSet(games));
  }
  size_t cleared = learner_.clearReportedPorts();
  if (cleared > 0) logMsg("[LEARN] 已重建配置并清空上报提示: %d 个", cleared);
}

std::optional<SessionMode> sessionModeFrom(const std::string& text) {
  auto mode = parseRunMode(text);
  if (!mode) return std::nullopt;
  return SessionMode{*mode, text};
}

// Order and duplicates are kept. A list holding {"process":"a.exe","tier":3} and 5 gives one game,
// with Tier "" because 3 is no text.
std::vector<gameEntry> gamesFromRequest(const Json& req) {
  std::vector<gameEntry> out;
  auto it = req.find("games");
  if (it == req.end() || !it->is_array()) return out;
  for (const auto& g : *it) {
    if (!g.is_object()) continue;
    out.push_back(gameEntry{textField(g, "process"), textField(g, "tier"), textField(g, "transport"),
                            textField(g, "ports")});
  }
  return out;
}

Json Session::handleStart(const Json& req) {
  std::string token = textField(req, "token");
  std::string mode = textField(req, "mode");
  if (mode.empty()) mode = "split";
  std::string workerURL = textField(req, "worker_url");
  if (!workerURL.empty()) {
    if (Error err = stores_.worker.setWorkerBase(workerURL))
      logMsg("[TOKEN] 面板地址无效, 沿用 %s: %s", stores_.worker.workerBase(), err.message());
  }
  auto sessionMode = sessionModeFrom(mode);
  if (!sessionMode) {
    logMsg("[MODE] 拒绝未知的运行模式 %q (只接受 split / full) —— 这条路径以前会静默降级成无 TUN 的代理模式, 而界面显示正常",
           mode);
    return startReply(refused(fmt("未知的运行模式 %q(只支持 split / full)", mode)));
  }
  return startReply(startServices(token, *sessionMode, gamesFromRequest(req), ""));
}

Json Session::handleStop(const Json&) {
  SessionStop s = stopServices();
  if (s.simulated) return ok("模拟模式: 服务已停止");
  // The core's stop always succeeds.
  Json core = ok("内核已停止");
  if (s.tempLeak) core["temp_leak"] = true;
  return Json{{"success", true}, {"results", Json{{"sing-box", core}}}};
}

Json Session::handleStartSB(const Json&) { return coreStartReply(startSingbox(std::nullopt)); }

Json Session::handleStopSB(const Json&) { return ok(stopSingbox().simulated ? "模拟模式: 服务已停止" : "内核已停止"); }

bool gamesCacheValidLocked(const TunnelState& ts, const std::string& token) {
  return ts.cacheGame.has_value() && ts.clock().now() - ts.cacheGameAt < wgCacheTTL && ts.token == token;
}

CachedGames fetchGamesCached(const WorkerClient& worker, ChannelParams& params, TunnelState& ts,
                             const std::string& token) {
  {
    std::lock_guard<std::mutex> l(ts.mu);
    if (gamesCacheValidLocked(ts, token)) return CachedGames{true, "缓存", ts.cacheNode, *ts.cacheGame};
  }
  FetchResult r = worker.fetchGames(params, token);
  if (r.ok) {
    std::lock_guard<std::mutex> l(ts.mu);
    ts.cacheNode = r.node;
    ts.cacheGame = r.games;
    ts.cacheGameAt = ts.clock().now();
    ts.token = token;
  }
  return CachedGames{r.ok, r.message, r.node, r.games};
}

SessionStart Session::startServices(const std::string& token, const SessionMode& mode,
                                    const std::vector<gameEntry>& games, const std::string& forced) {
  const ProcessSettings& ps = settings_;
  if (ps.simulateMode) return SessionStart{{}, "模拟模式: 内核已启动", std::nullopt, false};
  if (!isAdmin_()) return refused("需要管理员权限，请以管理员身份运行此服务");

  std::optional<nodeInfo> node;
  std::vector<gameEntry> workerGames;
  if (!ps.localCfgPath.empty()) {
    tunnel_.setToken(token.empty() ? "offline" : token);
    node = nodeInfo{offlineNodeName, "local", ""};
    logMsg("[OFFLINE] 本地进程名测试模式, 跳过 Worker (games=%d)", games.size());
  } else {
    if (token.empty()) return refused("未登录: 请先在客户端完成 Token 认证");
    tunnel_.setToken(token);
    CachedGames fetched = fetchGamesCached(stores_.worker, stores_.channelParams, tunnel_, token);
    if (!fetched.ok) {
      const std::string& msg = fetched.message;
      if (contains(msg, "401") || contains(msg, "403") || contains(msg, "unauthorized")) {
        logMsg("[TOKEN] Worker 拒绝: %s —— 判定为登录态过期", msg);
        SessionStart expired = refused("登录已过期, 请重新登录: " + msg);
        expired.authExpired = true;
        return expired;
      }
      return refused("Worker 配置拉取失败: " + msg);
    }
    if (!fetched.node.Name.empty()) {
      node = fetched.node;
      logMsg("[TOKEN] Worker 节点: %s/%s", fetched.node.Region, fetched.node.Name);
    }
    workerGames = std::move(fetched.games);
  }

  auto loaded = loadTemplate(settings_.rootDir, dnsForwarderAddr_());
  if (!loaded.ok()) return refused(loaded.err.message(), node);
  Json doc = std::move(loaded.value);
  if (mode.mode != RunMode::Full) applySplitTransform(doc);
  stripLegacyOutbounds(doc);

  if (kq1Enabled(stores_.channelParams.relay)) {
    injectKQ1Outbound(stores_.channelParams.relay, doc);
    bridge_.startKQ1Bridge(stores_.channelParams.relay);
    if (!bridge_.kq1BridgeAlive()) logMsg("[KQ1] 本地桥未在跑 -> 自研协议通道将被判为不可用, 走原降级链");
  }

  std::string wgTag = attachWireGuard(doc);
  chooseStartupChannel(stores_, tunnel_, doc, wgTag, forced, health_.currentHealth(), pref_, settings_.localCfgPath,
                       kernelView_);

  const std::vector<gameEntry>& chosenGames = games.empty() ? workerGames : games;
  injectGames(doc, chosenGames, tunnel_.snapshot().chanMode, kernelView_);
  applyLogSettings(doc, settings_.rootDir);

  CoreStart core = coreStartConfig(doc, mode);
  if (core.err) return refused(core.err.message(), node);

  afterStart(doc, chosenGames);
  return SessionStart{{}, core.message, node, false};
}

CoreStart Session::coreStartConfig(const Json& doc, const SessionMode& mode) {
  auto bytes = marshalCfg(doc);
  if (!bytes.ok()) return CoreStart{bytes.err, "", false};
  auto [started, err] = core_.coreStart(bytes.value, mode.mode);
  if (!started) return CoreStart{Error::make(err), "", true};
  {
    auto& ts = tunnel_;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.runningMD = mode.asSent;
    ts.stoppedByUser = false;
  }
  return CoreStart{{}, "内核已启动", false};
}

void Session::setHealthDown(const std::string& reason) {
  health_.setHealth(healthSnapshot{.OK = false, .State = "down", .Reason = reason});
}

SessionStop Session::stopServices() {
  if (settings_.simulateMode) return SessionStop{true, false};
  logMsg("[SB] 收到停止请求(POST /api/stop) -> 停内核");
  core_.coreStop("stopServices");
  bridge_.stopKQ1Bridge();
  SessionStop stopped;
  if (kernel_.useKernelTunnel()) {
    kernel_.uninstall();
    stopped.tempLeak = !kernel_.ensureTempGone();
  }
  clearSessionStopped(tunnel_);
  learner_.stopPortLearner();
  switchLoop_.resetRun();
  setHealthDown("服务已停止, 游戏流量当前直连。");
  return stopped;
}

bool Session::rebuildWithChannel(const std::string& target) {
  std::string token, modeText;
  std::vector<gameEntry> games;
  {
    auto& ts = tunnel_;
    std::lock_guard<std::mutex> l(ts.mu);
    token = ts.token;
    if (ts.cacheGame) games = *ts.cacheGame;
    modeText = ts.runningMD;
  }
  auto mode = sessionModeFrom(modeText);
  if (!mode) {
    logMsg("[CHAN] !! 内核运行模式未知(%q), 拒绝重建 —— 不猜模式: 猜错会把 TUN 悄悄降成代理模式而界面显示正常", modeText);
    return false;
  }
  SessionStart res = startServices(token, *mode, games, target);
  if (!res.err) return true;
  if (!res.err.message().empty()) logMsg("[CHAN] 重建失败: %s", res.err.message());
  return false;
}

CoreStart Session::startSingbox(const std::optional<Json>& given) {
  if (settings_.simulateMode) return CoreStart{{}, "模拟模式: 内核已启动", false};
  Json doc;
  if (given) {
    doc = *given;
  } else {
    auto loaded = loadTemplate(settings_.rootDir, dnsForwarderAddr_());
    if (!loaded.ok()) return CoreStart{loaded.err, "", false};
    doc = std::move(loaded.value);
    stripLegacyOutbounds(doc);
    remapOutbounds(doc, tagDirect);
  }
  CoreStart res = coreStartConfig(doc, SessionMode{RunMode::CoreOnly, ""});
  if (res.err) return res;
  {
    auto& ts = tunnel_;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.chanMode = "direct";
  }
  return res;
}

SessionStop Session::stopSingbox() {
  if (settings_.simulateMode) return SessionStop{true, false};
  logMsg("[SB] 收到停止请求(POST /api/stop-sb) -> 只停内核");
  core_.coreStop("stopSingbox");
  clearSessionStopped(tunnel_);
  setHealthDown("内核已停止, 游戏流量当前直连。");
  return SessionStop{};
}

}  // namespace qx::server
