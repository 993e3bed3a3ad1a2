// What the port learner sees on the machine: the remote ports of the game
// processes' established TCP connections (one PowerShell run) and which
// launchers are running (one tasklist run per launcher, in parallel).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/records.h"
#include "server/shell/runner.h"

namespace qx::server {

// Remote port -> process name (as the scan printed it, lowercased).
using PortNames = std::map<int, std::string>;
// Process names of the session's games, trimmed and lowercased.
using GameNames = std::set<std::string>;

inline constexpr std::chrono::seconds scanTimeout{25};
inline constexpr std::chrono::seconds tasklistTimeout{8};
// Ephemeral ports are the local side's business, never a game server's.
inline constexpr int dynamicPortFirst = 49152;

// Ports that every program uses; learning them would capture the whole web.
bool isGenericPort(int port);
// Launchers and platform clients; their connections are never a game's.
bool isPlatformProc(std::string_view name);
// The launchers looked for with tasklist, in the order they are asked for.
constexpr std::array<std::string_view, 12> gameProcHints() {
  return {"steam.exe",      "steamwebhelper.exe",     "epicgameslauncher.exe",
          "battle.net.exe", "riotclientservices.exe", "origin.exe",
          "eadesktop.exe",  "ubisoftconnect.exe",     "rockstarservice.exe",
          "riotclient.exe", "battlenet.exe",          "wegame.exe"};
}

// Each game's process name, trimmed and lowercased; empty names left out.
GameNames gameNameSet(const std::vector<gameEntry>& games);

// The PowerShell script: one "pid|remote port|process name" line per
// established TCP connection.
std::string scanScript();

// Picks the game connections out of the scan's output. Lines that do not
// parse, generic and dynamic ports, platform processes and processes that
// are not games are skipped; the first line for a port names it.
PortNames parseScanOutput(std::string_view output, const GameNames& games);

// Runs the scan through run; a failed run is logged and reads as no
// connections.
PortNames scanGamePorts(const cmdFunc& run, const GameNames& games);

// The launchers of gameProcHints found running (asked through run), in no
// particular order.
std::vector<std::string> runningGameProcs(const cmdFunc& run);

}  // namespace qx::server
