/*
 * Reads typed values out of parsed JSON replies. The field readers share one walk over the
 * record's keys, which handles name matching, nulls and repeated keys, and each supplies only its
 * own type check and store. The record decoders chain these readers and stop at the first error.
 * Output arguments keep their previous value when nothing matches, so callers set defaults before
 * decoding.
 */
#include "server/controlplane/reply_decoding.h"

#include <limits>

#include "common/format.h"
#include "server/config/json_input.h"

namespace qx::server {
namespace {

// Produces text such as: field "mtu": cannot decode string as int.
Error typeError(std::string_view field, const Record& v, const char* want) {
  return Error::make(fmt("field %q: cannot decode %s as %s", field, std::string(v.type_name()), want));
}

// Calls apply(value) for every key naming field whose value is not null, in
// document order, so the last one wins.
template <class Apply>
Error eachMatch(const Record& rec, std::string_view field, Apply apply) {
  // A null reply has no keys, so it reads like an empty object.
  if (!rec.is_object()) return {};
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    // A later null does not undo an earlier value: {"mtu":1300,"MTU":null} still gives 1300.
    if (it->is_null() || !fieldNameMatches(it.key(), field)) continue;
    // The first bad value ends the walk, even if a later key for the same field would be valid.
    if (Error e = apply(*it)) return e;
  }
  return {};
}

template <class I>
Error readInteger(const Record& rec, std::string_view field, I& out, const char* want) {
  return eachMatch(rec, field, [&](const Record& v) -> Error {
    // Must come before the signed test, because the library's is_number_integer is also true for
    // unsigned values. Comparing as uint64_t catches large numbers before the cast: 2147483648
    // overflows a 32-bit int, whose maximum is 2147483647.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return Error::make(fmt("field %q: number %d overflows %s", field, u, want));
      out = static_cast<I>(u);
      return {};
    }
    // Negative numbers from parsed text arrive here, so the lower bound matters as well.
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return Error::make(fmt("field %q: number %d overflows %s", field, s, want));
      out = static_cast<I>(s);
      return {};
    }
    // Any number written as a float is refused, even 1.0, so nothing is rounded silently.
    if (v.is_number_float()) return Error::make(fmt("field %q: cannot decode number %s as %s", field, v.dump(), want));
    return typeError(field, v, want);
  });
}

}  // namespace

Result<Record> parseReply(std::string_view body) { return parseRecord(body); }

Error readField(const Record& rec, std::string_view field, std::string& out) {
  return eachMatch(rec, field, [&](const Record& v) -> Error {
    if (!v.is_string()) return typeError(field, v, "string");
    out = v.get<std::string>();
    return {};
  });
}

Error readField(const Record& rec, std::string_view field, bool& out) {
  return eachMatch(rec, field, [&](const Record& v) -> Error {
    if (!v.is_boolean()) return typeError(field, v, "bool");
    out = v.get<bool>();
    return {};
  });
}

Error readField(const Record& rec, std::string_view field, int& out) { return readInteger(rec, field, out, "int"); }

Error readField(const Record& rec, std::string_view field, int64_t& out) {
  return readInteger(rec, field, out, "int64");
}

Error readField(const Record& rec, std::string_view field, double& out) {
  return eachMatch(rec, field, [&](const Record& v) -> Error {
    // Integers are accepted too and converted, so 5 reads as 5.0.
    if (!v.is_number()) return typeError(field, v, "number");
    out = v.get<double>();
    return {};
  });
}

Error readField(const Record& rec, std::string_view field, std::vector<std::string>& out) {
  return eachMatch(rec, field, [&](const Record& v) -> Error {
    if (!v.is_array()) return typeError(field, v, "list of strings");
    // Collected separately so that a bad element leaves out untouched. A repeated key replaces the
    // earlier list and does not extend it.
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (e.is_null()) {
        // A null element becomes an empty string, which keeps the positions of the others.
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        return typeError(field, e, "string");
      }
    }
    out = std::move(list);
    return {};
  });
}

Result<const Record*> objectField(const Record& rec, std::string_view field) {
  const Record* found = nullptr;
  Error e = eachMatch(rec, field, [&](const Record& v) -> Error {
    if (!v.is_object()) return typeError(field, v, "object");
    // Points into rec, so the result is valid only while rec lives and is not modified.
    found = &v;
    return {};
  });
  if (e) return e;
  return found;
}

Result<std::vector<const Record*>> recordsField(const Record& rec, std::string_view field) {
  // Static because returned pointers to it must outlive this call. Null elements all share this
  // one object, while the other pointers refer into rec.
  static const Record emptyRecord = Record::object();
  std::vector<const Record*> out;
  Error e = eachMatch(rec, field, [&](const Record& v) -> Error {
    if (!v.is_array()) return typeError(field, v, "list");
    std::vector<const Record*> list;
    for (const auto& el : v) {
      if (el.is_null()) {
        list.push_back(&emptyRecord);
      } else if (el.is_object()) {
        list.push_back(&el);
      } else {
        return typeError(field, el, "object");
      }
    }
    out = std::move(list);
    return {};
  });
  if (e) return e;
  return out;
}

bool hasField(const Record& rec, std::string_view field) {
  bool found = false;
  (void)eachMatch(rec, field, [&](const Record&) -> Error {
    found = true;
    return {};
  });
  return found;
}

// Fields are stored one by one, so after an error out may hold some new values and should not be
// used. The same holds for the two decoders below.
Error decodeNode(const Record& rec, nodeInfo& out) {
  if (Error e = readField(rec, "name", out.Name)) return e;
  if (Error e = readField(rec, "region", out.Region)) return e;
  return readField(rec, "endpoint", out.Endpoint);
}

Error decodeGame(const Record& rec, gameEntry& out) {
  if (Error e = readField(rec, "process", out.Process)) return e;
  if (Error e = readField(rec, "tier", out.Tier)) return e;
  if (Error e = readField(rec, "transport", out.Transport)) return e;
  return readField(rec, "ports", out.Ports);
}

// The Local flag is not read from the reply and keeps whatever the caller put there. Numbers are
// checked for type and integer range only; the MTU gets its limits later, from clampMTU.
Error decodeWGConfig(const Record& rec, wgConfig& out) {
  if (Error e = readField(rec, "wg_ip", out.WGIP)) return e;
  if (Error e = readField(rec, "peer_public_key", out.PeerPublicKey)) return e;
  auto ep = objectField(rec, "endpoint");
  if (!ep.ok()) return ep.err;
  // Without an endpoint object, host and port keep their earlier values and decoding goes on.
  if (ep.value) {
    if (Error e = readField(*ep.value, "host", out.Endpoint.Host)) return e;
    if (Error e = readField(*ep.value, "port", out.Endpoint.Port)) return e;
  }
  if (Error e = readField(rec, "mtu", out.MTU)) return e;
  if (Error e = readField(rec, "keepalive", out.Keepalive)) return e;
  if (Error e = readField(rec, "allowed_ips", out.AllowedIPs)) return e;
  return readField(rec, "enabled", out.Enabled);
}

}  // namespace qx::server
