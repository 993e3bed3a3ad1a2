#include "server/relay/kq1_channel.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/settings.h"
#include "common/trim.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/config/document.h"
#include "server/controlplane/relay_params.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

std::string trimmed(const std::string& s) { return trimBlanks(s, lineBlanks); }

std::string envSetting(const char* name) { return trimmed(envOr(name)); }

// The bridge is a process of its own whose sockets the core cannot bind: in
// full mode its way to the relay must not lead into the capture adapter
// (and through the core back to the bridge). The relay's addresses keep
// their normal route ("route_exclude_address" of every tun inbound).
void keepRelayOutOfCapture(Json& doc, const std::string& relay) {
  // A relay that cannot be split or resolved leaves the document as it was. The port passed on is
  // 0 because only the addresses matter for a route.
  auto hp = net::splitHostPort(relay);
  if (!hp.ok() || hp.value.host.empty()) return;
  auto addrs = net::Addr::resolve(hp.value.host, 0);
  if (!addrs.ok()) return;
  for (Json* in : objs(doc, "inbounds")) {
    if (strOf(*in, "type") != "tun") continue;
    // Indexing creates the key as null when it is absent; the next line turns null, or anything
    // else that is no list, into an empty list. Entries already in a list are kept.
    Json& list = (*in)["route_exclude_address"];
    if (!list.is_array()) list = Json::array();
    for (const auto& a : addrs.value)
      if (!net::isLoopback(a)) list.push_back(a.ip() + (a.isV6() ? "/128" : "/32"));
    // Takes the key out again when nothing was added, as when the relay resolves to loopback
    // addresses only.
    if (list.empty()) in->erase("route_exclude_address");
  }
}

}  // namespace

std::string kq1Relay(const RelayParams& delivered) {
  std::string v = envSetting("KQ1_RELAY");
  if (!v.empty()) return v;
  auto d = delivered.kq1Delivered();
  return d ? trimmed(d->Relay) : "";
}

std::string kq1PSK(const RelayParams& delivered) {
  std::string v = envSetting("KQ1_PSK");
  if (!v.empty()) return v;
  auto d = delivered.kq1Delivered();
  return d ? trimmed(d->PSK) : "";
}

std::string kq1BridgeAddr() {
  std::string v = envSetting("KQ1_BRIDGE");
  return v.empty() ? "127.0.0.1:1080" : v;
}

bool kq1Enabled(const RelayParams& delivered) { return !kq1Relay(delivered).empty(); }

// Splits by hand so that a v6 host needs brackets. "localhost:1080" is cut at index 9 into
// "localhost" and "1080"; a second colon outside brackets is refused, since host and port could
// not be told apart. Every refusal returns r with ok still false.
BridgeSplit kq1BridgeSplit() {
  std::string addr = kq1BridgeAddr();
  BridgeSplit r;
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return r;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon) return r;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  auto p = net::lookupTCPPort(port);
  if (!p.ok() || p.value == 0) return r;
  return BridgeSplit{host, p.value, true};
}

bool injectKQ1Outbound(const RelayParams& delivered, Json& doc) {
  std::string relay = kq1Relay(delivered);
  if (relay.empty()) return false;
  BridgeSplit b = kq1BridgeSplit();
  if (!b.ok) {
    logMsg("[KQ1] 本地桥地址 %q 非法 -> 跳过装配 (不启用该通道)", kq1BridgeAddr());
    return false;
  }
  std::vector<Json> kept;
  for (const Json* o : objs(doc, "outbounds"))
    if (strOf(*o, "tag") != "kq1-ep") kept.push_back(*o);
  kept.push_back(Json{{"type", "socks"}, {"tag", "kq1-ep"}, {"server", b.host}, {"server_port", b.port}});
  setObjs(doc, "outbounds", std::move(kept));
  logMsg("[KQ1] 已装配自研协议出站 %s -> 本地桥 %s (中继 %s)", "kq1-ep", kq1BridgeAddr(), relay);
  keepRelayOutOfCapture(doc, relay);
  return true;
}

std::string kq1BridgeBinary() {
  std::string v = envSetting("KQ1_BRIDGE_BIN");
  if (!v.empty()) return v;
  auto self = platform::executablePath();
  if (self.ok()) {
    std::string beside = platform::joinPath(platform::dirName(self.value), "kq1bridge.exe");
    struct stat st {};
    if (stat(beside.c_str(), &st) == 0) return beside;
  }
  return "kq1bridge.exe";
}

namespace {

// The session checks the channel right after the core starts; a bridge that
// has not bound its port by then would read as a dead channel and send the
// session to direct. So the start waits, briefly, until it listens.
constexpr auto bridgeReadyWait = std::chrono::seconds(3);
constexpr auto bridgeReadyPoll = std::chrono::milliseconds(20);

}  // namespace

void BridgeChild::awaitBridgeListening() const {
  BridgeSplit split = kq1BridgeSplit();
  if (!split.ok) return;
  auto addrs = net::Addr::resolve(split.host, static_cast<uint16_t>(split.port));
  if (!addrs.ok()) return;
  auto deadline = std::chrono::steady_clock::now() + bridgeReadyWait;
  while (std::chrono::steady_clock::now() < deadline && kq1BridgeAlive()) {
    if (net::tcpConnect(addrs.value.front(), net::Millis(200)).ok()) return;
    std::this_thread::sleep_for(bridgeReadyPoll);
  }
}

// Reads the child's output into the log until it ends, then records the end.
void BridgeChild::watch(std::shared_ptr<platform::Child> child, std::shared_ptr<std::atomic<bool>> ended) {
  std::string pending;
  char buf[4096];
  for (;;) {
    long n = child->readOutput(buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl = pending.rfind('\n');
    if (nl != std::string::npos) {
      kq1BridgeLogWriter(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) kq1BridgeLogWriter(pending);
  int status = child->wait();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cmd_ == child) {
      running_ = false;
      cmd_.reset();
    }
  }
  if (status != 0) logMsg("[KQ1] 本地桥退出: %v (下次 startServices 会重新拉起)", errorf("exit status %d", status));
  ended->store(true);
}

BridgeChild::~BridgeChild() {
  stopKQ1Bridge();
  std::lock_guard<std::mutex> l(watchersMu_);
  for (auto& w : watchers_) w.thread.join();
}

void BridgeChild::startKQ1Bridge(const RelayParams& delivered) {
  std::string relay = kq1Relay(delivered);
  if (relay.empty()) return;
  std::unique_lock<std::mutex> l(mu_);
  if (running_ && cmd_) return;  // one bridge at a time
  std::string program = kq1BridgeBinary();
  std::vector<std::string> args{"-listen", kq1BridgeAddr(), "-server", relay};
  platform::SpawnOptions opts;
  if (std::string psk = kq1PSK(delivered); !psk.empty()) opts.extraEnv.push_back("KQ1_PSK=" + psk);
  auto started = platform::spawn(program, args, opts);
  if (!started.ok()) {
    logMsg("[KQ1] 本地桥启动失败 (%s): %v -> 自研协议通道不可用, 其余通道不受影响", program, started.err);
    return;
  }
  cmd_ = started.value;
  running_ = true;
  logMsg("[KQ1] 本地桥已启动: pid=%d %s -> %s", cmd_->pid(), kq1BridgeAddr(), relay);
  {
    // Watchers of bridges that have ended are joined here, so they do not
    // pile up over many sessions.
    std::lock_guard<std::mutex> w(watchersMu_);
    std::vector<Watcher> live;
    for (auto& old : watchers_) {
      if (old.ended->load()) old.thread.join();
      else live.push_back(std::move(old));
    }
    watchers_ = std::move(live);
    Watcher watcher;
    watcher.thread = std::thread(&BridgeChild::watch, this, cmd_, watcher.ended);
    watchers_.push_back(std::move(watcher));
  }
  l.unlock();
  awaitBridgeListening();
}

void BridgeChild::stopKQ1Bridge() {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard<std::mutex> l(mu_);
    child = cmd_;
  }
  if (!child) return;
  child->kill();
  logMsg("[KQ1] 本地桥已停止");
}

bool BridgeChild::kq1BridgeAlive() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

// Returns the size it was given, not what it logged. "a\r\n\nb\n" logs "a" and "b", skips the
// empty line between them and returns 6.
size_t kq1BridgeLogWriter(const std::string& bytes) {
  std::string text = bytes;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = 0;
  // The "<=" lets the last line through without a newline; start then becomes size + 1 and ends
  // the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) logMsg("[KQ1BRIDGE] %s", line);
    start = nl + 1;
  }
  return bytes.size();
}

}  // namespace qx::server
