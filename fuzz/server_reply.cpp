// Replies the backend reads from services: the control plane's game list,
// channel parameters and registration, the scanner's edge list, the WARP
// account file, and the core's connection list, with the texts inside them
// (port rules, URLs, RFC 3339 times). Every field is read with every reader
// the backend has, at every depth, so no shape of value can surprise one.
#include "fuzz.h"
#include "server/config/games.h"
#include "server/controlplane/reply_decoding.h"
#include "server/controlplane/url_check.h"
#include "server/health/core_api.h"
#include "server/health/game_conn.h"

namespace {

using namespace qx::server;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

// The names the decoders ask for, besides the keys the record itself has.
const char* const kFields[] = {"ok",        "error",     "node",   "games", "wg",      "kq1",      "trojan",
                               "hysteria2", "endpoints", "client", "ports", "process", "endpoint", "allowed_ips"};

// Runs the decoders over one record, then tries every candidate name with each reader and descends
// into the objects and record lists it finds. No result is compared with anything, so trouble
// shows as a crash, not as a wrong value.
void walk(const Record& rec, int depth) {
  // Depths 0 to 4 are walked, five levels in all. Each level repeats the whole set of reads for
  // every nested record, so the bound keeps deep nesting from multiplying the work without limit.
  if (depth > 4 || !rec.is_object()) return;
  nodeInfo node;
  gameEntry game;
  wgConfig wg;
  // Only that the decoders survive the record matters here, not what they make of it.
  (void)decodeNode(rec, node);
  (void)decodeWGConfig(rec, wg);
  // Port rules are parsed only when decodeGame returns a false value, which for an Error means
  // success.
  if (!decodeGame(rec, game)) (void)parsePortRules(game.Ports);
  // The record's own keys join the fixed names, so a key such as "ports" is read twice. The repeat
  // costs time but cannot change the const record.
  std::vector<std::string> names(std::begin(kFields), std::end(kFields));
  for (const auto& [k, v] : rec.items()) names.push_back(k);
  for (const auto& f : names) {
    // Declared inside the loop so that each name starts from empty values, not from what an
    // earlier field left behind.
    std::string s;
    bool b = false;
    int i = 0;
    int64_t l = 0;
    double d = 0;
    std::vector<std::string> list;
    // A string that was read is tried both as a URL and as a time, whichever field it came from.
    if (!readField(rec, f, s)) {
      (void)parseURL(s);
      (void)parseRFC3339(s);
    }
    (void)readField(rec, f, b);
    (void)readField(rec, f, i);
    (void)readField(rec, f, l);
    (void)readField(rec, f, d);
    (void)readField(rec, f, list);
    (void)hasField(rec, f);
    // The result can be ok and still hold a null pointer, so both are tested before the
    // dereference.
    if (auto o = objectField(rec, f); o.ok() && o.value) walk(*o.value, depth + 1);
    if (auto rs = recordsField(rec, f); rs.ok())
      for (const Record* r : rs.value) walk(*r, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The first byte chooses the path: 'c' for the core's connection list, any other value for a
  // reply that is decoded and walked.
  const bool coreList = in.u8() == 'c';
  const std::string body = in.text(in.left());
  if (coreList) {
    if (auto conns = parseCoreConnections(body))
      for (const auto& c : *conns) {
        joinChains(c.chains);
        parseRFC3339(c.start);
      }
    return 0;
  }
  auto rec = parseReply(body);
  if (rec.ok()) walk(rec.value, 0);
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  using J = qx::Json;
  std::vector<Seed> out;
  // Writes the kind byte first and the JSON text after it, the order in which the target reads
  // them.
  auto add = [&](const std::string& name, char kind, const J& body) {
    out.push_back({name, Script().u8(static_cast<uint8_t>(kind)).raw(qx::marshalJSON(body))});
  };
  // The two games differ in shape: key case, a ports text against a null, and a tier against a
  // transport.
  add("config-reply", 'w',
      J{{"ok", true},
        {"node", {{"name", "HK-1"}, {"region", "hk"}, {"endpoint", "203.0.113.5:51820"}}},
        {"trojan",
         {{"server", "t.example"}, {"port", 443}, {"password", "pw"}, {"server_name", "t.example"}, {"insecure", false}}},
        {"hysteria2", {{"server", "h.example"}, {"port", 8443}, {"password", "pw"}}},
        {"kq1", {{"relay", "r.example:7000"}, {"psk", "k"}, {"default", true}}},
        {"games", J::array({J{{"process", "Game.exe"}, {"tier", "pro"}, {"ports", "27015, udp:3478-3480, tcp:80"}},
                            J{{"Process", "tool.exe"}, {"Transport", "SS"}, {"ports", nullptr}}})}});
  // Here "endpoint" is an object, not a "host:port" text as in the seed above. The walk reaches it
  // at depth 2: reply 0, "wg" 1, "endpoint" 2.
  add("register-reply", 'w',
      J{{"ok", true},
        {"wg",
         {{"wg_ip", "10.7.0.2/32"},
          {"peer_public_key", "AAAA"},
          {"endpoint", {{"host", "203.0.113.5"}, {"port", 51820}}},
          {"mtu", 1380},
          {"keepalive", 25},
          {"allowed_ips", J::array({"0.0.0.0/0"})},
          {"enabled", true}}}});
  // Covers a list of records with an object inside each: the entry is walked at depth 1 and its
  // "client" at depth 2.
  add("scanner-best", 'w',
      J{{"data_age_seconds", 42},
        {"stale", false},
        {"endpoints", J::array({J{{"endpoint", "162.159.192.1:2408"},
                                  {"proto", "udp"},
                                  {"score", 1.5},
                                  {"age_seconds", 3},
                                  {"client", {{"samples", 9}, {"ok_ratio", 0.9}, {"avg_ping_ms", 31.5}}}}})}});
  add("warp-account", 'w',
      J{{"private_key", "x"}, {"peer_public_key", "y"}, {"ipv4", "172.16.0.2"}, {"ipv6", "fd01::2"}});
  // The kind 'c' sends this body to parseCoreConnections, so walk never sees it. The start time
  // has a fraction of a second.
  add("core-connections", 'c',
      J{{"connections", J::array({J{{"id", "1"},
                                    {"chains", J::array({"wg-ep"})},
                                    {"rule", "port"},
                                    {"upload", 10},
                                    {"download", 20},
                                    {"start", "2024-05-01T08:00:00.123Z"},
                                    {"metadata",
                                     {{"destinationIP", "1.2.3.4"},
                                      {"destinationPort", "27015"},
                                      {"sourceIP", "172.19.0.1"},
                                      {"sourcePort", "50000"}}}}})},
        {"uploadTotal", 10},
        {"downloadTotal", 20}});
  return out;
}
