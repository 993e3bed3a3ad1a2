/*
 * Decides after a core start whether the core really works, and returns a flag with a readable
 * reason. verifyCoreAfterStart reads the document to choose the checks: with a tun inbound it
 * polls first the adapter and then the control API, without one it asks the API once. The single
 * checks make one attempt each, and pollUntil repeats them until one succeeds or the deadline has
 * passed.
 */
#include "server/core/verify.h"

#include <cerrno>
#include <thread>

#include "common/clock.h"
#include "common/settings.h"
#include "platform/tun.h"
#include "server/config/document.h"
#include "server/shell/runner.h"

namespace qx::server {

namespace {

// Winsock reports socket failures with its own numbers instead of the errno macros, so the two
// tests below compare against both.
constexpr int wsaConnRefused = 10061, wsaNetUnreach = 10051, wsaHostUnreach = 10065;

// First attempt at once; the deadline is tested only after an attempt.
template <class Attempt>
std::string pollUntil(const Clock& clock, std::chrono::milliseconds limit, Attempt attempt) {
  auto deadline = clock.now() + limit;
  for (;;) {
    auto [ok, why] = attempt();
    if (ok) return "";
    // An attempt is not cut short, so the limit can be overrun: with a 3 s limit and clashCheck's
    // 2 s request timeout, an attempt started near 3.1 s may end near 5.1 s.
    if (clock.now() > deadline) return why;
    std::this_thread::sleep_for(coreVerifyPoll);
  }
}

bool hasTunInbound(const Json& doc) {
  for (const Json* in : objs(doc, "inbounds"))
    if (strOf(*in, "type") == "tun") return true;
  return false;
}

}  // namespace

bool errnoIsRefused(const Error& err) {
  int c = err.code();
  return c == ECONNREFUSED || c == wsaConnRefused;
}

bool errnoIsUnreachable(const Error& err) {
  int c = err.code();
  return c == EHOSTUNREACH || c == ENETUNREACH || c == wsaHostUnreach || c == wsaNetUnreach;
}

std::string tunIfaceNameFrom(const Json& document) {
  for (const Json* in : objs(document, "inbounds")) {
    if (strOf(*in, "type") != "tun") continue;
    std::string name = strOf(*in, "interface_name");
    // A tun inbound without a name does not end the search; a later one that has a name still wins
    // over the default.
    if (!name.empty()) return name;
  }
  return tunAdapterName;
}

std::pair<bool, std::string> tunInterfaceUp(const std::string& name) {
  if (name.empty()) return {false, "网卡名为空"};
  if (auto st = platform::nativeAdapterState(name)) {
    if (!st->exists) return {false, "系统里没有该网卡"};
    if (!st->up) return {false, "网卡存在但未启用"};
    return {true, ""};
  }
  return tunInterfaceUpNetsh(name);
}

std::pair<bool, std::string> tunInterfaceUpNetsh(const std::string& name) {
  if (name.empty()) return {false, "网卡名为空"};
  // No limit of its own in the original design; a hung netsh must not hold
  // the core lock for ever, so it gets a generous one.
  auto out = runHidden(std::chrono::seconds(10), "netsh", {"interface", "show", "interface", "name=" + name});
  if (out.err) return {false, "netsh 查询失败或网卡尚不存在"};
  // Tested before the name, because the answer for a disabled adapter holds the name too and would
  // otherwise pass as up.
  if (out.output.find("Disabled") != std::string::npos)
    return {false, "网卡存在但处于 Disabled 状态(上一次异常退出的残留)"};
  if (out.output.find(name) == std::string::npos) return {false, "netsh 输出里找不到该网卡名"};
  return {true, ""};
}

std::string waitTunUp(const std::string& name, std::chrono::milliseconds limit, const Clock& clock) {
  return pollUntil(clock, limit, [&] { return tunInterfaceUp(name); });
}

std::string clashErrWhy(const HttpResult& failed) {
  if (failed.failure == HttpFailure::Timeout)
    return "9090 端口接了连接, 但内核不回话 (内核卡死, 或代理环境把请求绕走了)";
  if (errnoIsRefused(failed.err)) return "9090 端口没有监听 (内核的 HTTP 控制面没起来)";
  if (errnoIsUnreachable(failed.err)) return "127.0.0.1 不可达 (" + failed.err.message() + ")";
  return "9090 请求失败: " + failed.err.message();
}

std::pair<bool, std::string> clashCheck() {
  HttpRequest req;
  req.url = "http://" + settings::clashAPI() + "/version";
  req.timeout = std::chrono::seconds(2);
  req.maxBody = 4096;
  HttpResult r = httpDo(req);
  if (!r.ok()) return {false, clashErrWhy(r)};
  return {true, ""};  // any status is an answer
}

std::string waitClashUp(std::chrono::milliseconds limit, const Clock& clock) {
  return pollUntil(clock, limit, clashCheck);
}

std::pair<bool, std::string> verifyCoreAfterStart(const std::string& document, RunMode expected, const Clock& clock) {
  auto parsed = parseJSON(document);
  // A document that is not a JSON object passes with a note, since it gives nothing to check
  // against.
  if (!parsed.ok() || !parsed.value.is_object()) return {true, "无法解析配置, 只能确认进程存活"};
  const Json& doc = parsed.value;
  if (hasTunInbound(doc)) {
    std::string name = tunIfaceNameFrom(doc);
    // The two waits have separate deadlines, and the API is polled only once the adapter is up, so
    // the reason names the first stage that failed.
    if (std::string why = waitTunUp(name, coreVerifyTimeout, clock); !why.empty())
      return {false, "TUN 网卡 " + name + " 没有就绪(" + why +
                         ") —— 内核实际没建出虚拟网卡, 此时系统代理若指向 2080 会全部失败"};
    if (std::string why = waitClashUp(coreVerifyClashTimeout, clock); !why.empty())
      return {false, "TUN 网卡已就绪, 但内核 API 无应答(" + why + ") —— 网卡起来了而内核实际没在处理请求"};
    return {true, ""};
  }
  // Only Full insists on a tun inbound; Split and CoreOnly go on to the API check.
  if (expected == RunMode::Full)
    return {false,
            "本次启动应当使用 TUN 模式, 但实际下发的配置里没有 tun 入站 —— 运行模式被改坏了, 此时游戏流量不会经过隧道 "
            "(界面若显示「正常」即为谎报)"};
  auto [ok, why] = clashCheck();
  if (!ok)
    return {false, "内核启动后 clash_api 没有应答(" + why + ") —— 此时若系统代理指向 2080, 走代理的流量会全部失败"};
  return {true, ""};
}

}  // namespace qx::server
