// Dump mode: the assembly run without core, control plane or network, for
// comparing its output with another implementation's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/model/records.h"

namespace qx::server {

// One test case; JSON keys "legacy", "ready", "split".
struct dumpCase {
  bool Legacy = false;  // reshape the template into the older one with retired exits first
  bool Ready = false;   // pretend the WireGuard tunnel is ready: test "wg-ep" endpoint, remap to it
  bool Split = false;   // apply the split transform
  bool operator==(const dumpCase&) const = default;
};

// Fixed stand-ins for secrets and hosts of the dump's test objects.
inline constexpr const char* dumpPrivateKeyPlaceholder = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
inline constexpr const char* legacyPasswordPlaceholder = "dump-password";
inline constexpr const char* legacySSSuffix = "ss.legacy.example";
inline constexpr const char* legacyHy2Suffix = "hy2.legacy.example";

// Decoders for the two inputs (a JSON array, or null for none).
Result<std::vector<dumpCase>> decodeDumpCases(std::string_view text);
Result<std::vector<gameEntry>> decodeGameEntries(std::string_view text);

// The older template's shape: a direct exit plus the retired "ss-out" and
// "hy2-out" exits, two rules through them in front, "final" on "ss-out".
void applyLegacyTemplate(Json& doc);

// One document for the template and the game list of QX_DUMP_GAMES. The
// steps after loading are those the dump runs for each case.
Json buildDumpDocument(const Json& tmpl, const dumpCase& c, const std::vector<gameEntry>& games);

// Every case of QX_DUMP_CASES built from the template in rootDir (the run
// directory) and the games of QX_DUMP_GAMES, as one compact JSON array. The
// dump mode runs no forwarder and passes "" as its address.
Result<std::string> runDumpConfig(const std::string& rootDir, const std::string& dnsForwarderAddr);

}  // namespace qx::server
