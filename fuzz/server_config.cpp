// The configuration assembly on outside documents: the template file (read
// with the depth limit), the dump's case list and a game list as the control
// plane delivers it, through every transform of the assembly (DNS forwarder,
// legacy exits, split mode, game rules, remapping, log settings) to the
// serialised document handed to the core, which must parse again.
#include "common/json.h"
#include "fuzz.h"
#include "seed_files.h"
#include "server/config/base_transforms.h"
#include "server/config/dns_injection.h"
#include "server/config/dump.h"
#include "server/config/json_input.h"

namespace {

using namespace qx::server;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::string tmplText = in.text(in.u16());
  const std::string casesText = in.text(in.u16());
  const std::string gamesText = in.text(in.left());
  auto tmpl = parseJSONObject(tmplText);
  auto cases = decodeDumpCases(casesText);
  auto games = decodeGameEntries(gamesText);
  if (!tmpl.ok() || !cases.ok() || !games.ok()) return 0;
  applyLocalDNSForwarderAt(tmpl.value, "127.0.0.1:53999");
  for (const auto& c : cases.value) {
    qx::Json doc = buildDumpDocument(tmpl.value, c, games.value);
    applyLogSettings(doc, "");  // the core log beside the program, as with no run directory set
    auto text = marshalCfg(doc);
    if (!text.ok()) continue;
    if (!qx::parseJSON(text.value).ok()) qx::fuzz::fail("the assembled document does not parse");
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  for (const char* set : {"full", "no-direct", "odd-values"}) {
    const std::string dir = std::string("tests/fixtures/config/") + set + "/";
    std::string tmpl = qx::fuzz::sourceFile(dir + "qx-core-tun.json");
    std::string cases = qx::fuzz::sourceFile(dir + "cases.json");
    std::string games = qx::fuzz::sourceFile(dir + "games.json");
    if (tmpl.empty() || tmpl.size() > 65535 || cases.size() > 65535) continue;
    out.push_back({std::string("fixture-") + set, Script().longPiece(tmpl).longPiece(cases).raw(games)});
  }
  std::string example = qx::fuzz::sourceFile("examples/qx-core-tun.json");
  if (!example.empty() && example.size() <= 65535)
    out.push_back({"example-template", Script().longPiece(example).longPiece("[{}, {\"split\": true}]").raw("null")});
  return out;
}
