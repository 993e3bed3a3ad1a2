// What the port learner reads from tools: the socket scan's
// "pid|port|process" lines and tasklist's table. Every port learned is one a
// game server could use and belongs to one of the session's games.
#include "fuzz.h"
#include "seed_files.h"
#include "server/learn/port_scan.h"
#include "server/shell/runner.h"

namespace {

using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;
using namespace qx::server;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The first byte picks the reader: 't' for the process table, any other value for scan lines.
  const bool tasklist = in.u8() == 't';
  // The remainders bound the input: zero to three games, each asking for a name of at most 31
  // bytes.
  std::vector<gameEntry> games(in.u8() % 4);
  for (auto& g : games) g.Process = in.text(in.u8() % 32);
  const std::string output = in.text(in.left());
  if (tasklist) {
    // This runner ignores its three arguments and returns the input as the tool's output, so no
    // process is started here.
    runningGameProcs([&output](std::chrono::milliseconds, const std::string&, const std::vector<std::string>&) {
      return ToolOutput{output, {}};
    });
    return 0;
  }
  const GameNames names = gameNameSet(games);
  for (const auto& [port, name] : parseScanOutput(output, names)) {
    // A learned port must lie between 1 and dynamicPortFirst - 1 and must not be a generic one.
    if (port <= 0 || port >= dynamicPortFirst || isGenericPort(port)) qx::fuzz::fail("a port no game server uses");
    if (name.empty() || isPlatformProc(name)) qx::fuzz::fail("a port named after no game");
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  for (const char* name : {"scan_game_and_other", "scan_game_only", "scan_no_game"}) {
    std::string text = qx::fuzz::sourceFile(std::string("tests/fixtures/learn/") + name + ".txt");
    if (!text.empty())
      out.push_back({name, Script().u8('s').u8(2).shortPiece("Game.exe").shortPiece(" other ").raw(text)});
  }
  for (const char* name : {"tasklist_steam", "tasklist_battlenet", "tasklist_none"}) {
    std::string text = qx::fuzz::sourceFile(std::string("tests/fixtures/learn/") + name + ".txt");
    // The target reads the game count before it branches, so these seeds carry a zero count as
    // well.
    if (!text.empty()) out.push_back({name, Script().u8('t').u8(0).raw(text)});
  }
  return out;
}
