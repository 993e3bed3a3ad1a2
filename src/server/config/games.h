// Game rules: the user's games become the top routing rules of the
// document, by process name, executable path and destination port.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/error.h"
#include "common/json.h"
#include "server/config/channels.h"
#include "server/model/records.h"

namespace qx::server {

inline constexpr int procNameChunk = 20;

// Accepted process names (trimmed, lowercased): "x.exe" / "x.bin".
const RE2& gameProcRe();
// One item of a Ports text: optional "tcp:"/"udp:", a port, optional "-port".
const RE2& portItemRe();

// "free" for tier (or, when empty, transport) "free" or "ss"; "pro" otherwise.
std::string tier(const gameEntry& g);

// Inserts the game rules after the preamble and direct-exemption rules and
// before every other rule, all sent to the exit of chanMode (the channel in
// use; kernel tells which exit "wg" is).
void injectGames(Json& doc, const std::vector<gameEntry>& games, std::string_view chanMode,
                 const KernelTunnelView& kernel);

// Network ("tcp", "udp") -> "low:high" ranges in input order; only networks
// with ranges are present. Bad items are skipped.
std::map<std::string, std::vector<std::string>> parsePortRules(std::string_view ports);

// Decimal digits only; errors "empty", "not digit", "overflow" (> 1048576).
Result<uint64_t> parseUint(std::string_view s);

// Case-insensitive path expressions matching a path that is one of the names
// or ends in a backslash and one of them; chunk names per expression (a
// chunk below 1 puts all names in one expression).
std::vector<std::string> procNameRegexes(const std::vector<std::string>& names, int chunk);

// Escapes regular-expression specials and blanks with a backslash.
std::string pyRegexEscape(std::string_view s);

// Rules that must precede every game rule: the DNS forwarder bypass,
// sniffing, and rules for DNS traffic only.
bool isPreambleRule(const Json& rule);
// Direct exemptions (system-proxy entrance, ports, address ranges to
// "direct") that must also win over game rules.
bool isDirectExemptionRule(const Json& rule);

}  // namespace qx::server
