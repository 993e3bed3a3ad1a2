#include "server/learn/port_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <future>

#include "server/config/text_rules.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"

namespace qx::server {
namespace {

constexpr std::array<int, 15> genericPorts = {80,   443,  22,   53,   8080, 8443, 1080, 2080,
                                              3074, 5222, 6667, 8000, 8888, 9000, 9090};

// Decimal port as the scan prints it; 0 when the text is not a
// number in 1..65535 (0 and numbers outside the port range are not ports).
int parsePort(std::string_view text) {
  // from_chars rejects a leading plus, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "27015x" stops early and gives 0, and a number too large for
  // long long fails through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  if (v < 1 || v > 65535) return 0;
  return static_cast<int>(v);
}

// The scan prints "game" where the session may list "game.exe", so both spellings are tried.
bool nameMatches(const std::string& name, const GameNames& set) { return set.count(name) || set.count(name + ".exe"); }

// Empty pieces are kept, so "4|27015|" gives three fields with an empty last one, which the parser
// relies on to recognise a connection without an owner name.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

bool isGenericPort(int port) { return std::find(genericPorts.begin(), genericPorts.end(), port) != genericPorts.end(); }

bool isPlatformProc(std::string_view name) {
  constexpr std::array<std::string_view, 12> platformProcs =
      {"steam.exe",     "steamwebhelper.exe",     "epicgameslauncher.exe", "battle.net.exe",
       "battlenet.exe", "riotclientservices.exe", "riotclient.exe",        "origin.exe",
       "eadesktop.exe", "ubisoftconnect.exe",     "rockstarservice.exe",   "wegame.exe"};
  return std::find(platformProcs.begin(), platformProcs.end(), name) != platformProcs.end();
}

GameNames gameNameSet(const std::vector<gameEntry>& games) {
  GameNames set;
  for (const auto& g : games) {
    std::string name = toLowerText(trimSpace(g.Process));
    if (!name.empty()) set.insert(std::move(name));
  }
  return set;
}

std::string scanScript() {
  // Process names come without extension; a connection whose owner has
  // already gone prints an empty name and is skipped by the parser.
  return "$names = @{}; "
         "Get-Process -ErrorAction SilentlyContinue | ForEach-Object { $names[[int]$_.Id] = $_.ProcessName }; "
         "Get-NetTCPConnection -State Established -ErrorAction SilentlyContinue | ForEach-Object { "
         "'{0}|{1}|{2}' -f $_.OwningProcess, $_.RemotePort, $names[[int]$_.OwningProcess] }";
}

PortNames parseScanOutput(std::string_view output, const GameNames& games) {
  PortNames mapping;
  for (std::string_view raw : splitOn(output, '\n')) {
    std::string line = trimSpace(raw);
    auto fields = splitOn(line, '|');
    if (fields.size() < 2) continue;
    int port = parsePort(trimSpace(fields[1]));
    // The upper bound is exclusive: 49151 can still be learned, 49152 cannot.
    if (port == 0 || isGenericPort(port) || port >= dynamicPortFirst) continue;
    if (fields.size() < 3) continue;
    std::string name = toLowerText(trimSpace(fields[2]));
    if (name.empty()) continue;
    // Scanned names lack the extension, so "steam" is recognised only as "steam.exe". This test
    // precedes the game match, which keeps a launcher out even when the session lists it as a
    // game.
    if (isPlatformProc(name) || isPlatformProc(name + ".exe")) continue;
    if (!nameMatches(name, games)) continue;
    mapping.emplace(port, std::move(name));  // the first line for a port names it
  }
  return mapping;
}

PortNames scanGamePorts(const cmdFunc& run, const GameNames& games) {
  if (games.empty()) return {};
  ToolOutput out = run(scanTimeout, "powershell", {"-NoProfile", "-NonInteractive", "-Command", scanScript()});
  if (out.err) {
    logMsg("[LEARN] socket 扫描失败: %s", out.err);
    return {};
  }
  return parseScanOutput(out.output, games);
}

std::vector<std::string> runningGameProcs(const cmdFunc& run) {
  constexpr auto hints = gameProcHints();
  std::vector<std::future<bool>> checks;
  checks.reserve(hints.size());
  for (std::string_view name : hints) {
    checks.push_back(std::async(std::launch::async, [&run, name] {
      ToolOutput out = run(tasklistTimeout, "tasklist", {"/FI", "IMAGENAME eq " + std::string(name), "/NH"});
      return !out.err && toLowerText(out.output).find(name) != std::string::npos;
    }));
  }
  // Every future is waited for before the first result is read, so a run
  // that throws cannot leave the others running against `run`.
  for (auto& c : checks) c.wait();
  std::vector<std::string> found;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].get()) found.emplace_back(hints[i]);
  }
  return found;
}

}  // namespace qx::server
