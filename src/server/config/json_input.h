// Reading JSON that comes from outside (the template file, the dump
// inputs) into trees that serialise exactly as the rest of the system's
// tooling serialises the same input:
//   - invalid UTF-8 inside strings becomes U+FFFD (one per bad byte), and a
//     lone UTF-16 surrogate escape becomes U+FFFD;
//   - numbers keep their value: integers stay integers unless they lie
//     beyond 2^53, where they become the nearest double; "-0" stays -0;
//   - nesting deeper than maxJSONDepth levels is refused: the tree library
//     copies and frees nested values recursively, so a deeper document
//     could exhaust a thread's stack (1 MiB on Windows) in any transform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace qx::server {

// Far beyond any real configuration document, far below what a 1 MiB stack survives.
inline constexpr int maxJSONDepth = 256;

// Any JSON value.
Result<Json> parseJSONValue(std::string_view text);
// A JSON object; any other value is an error.
Result<Json> parseJSONObject(std::string_view text);

// A record list: a JSON array of objects, or null (no records). A null
// element is an empty record. Keys keep their order, so a later key that
// names the same field wins, as it would on any decoder that reads in order.
Result<std::vector<nlohmann::ordered_json>> parseRecordList(std::string_view text);
// One record: a JSON object, or null (an empty record); keys keep their order.
Result<nlohmann::ordered_json> parseRecord(std::string_view text);

// Field readers for one record of such a list. A key names the field when it
// equals the field name ignoring letter case; null leaves the field as it is;
// a value of another type is an error naming the field.
Error readStringField(const nlohmann::ordered_json& record, std::string_view field, std::string& out);
Error readBoolField(const nlohmann::ordered_json& record, std::string_view field, bool& out);

// True when key names the field (exact, or equal ignoring case).
bool fieldNameMatches(std::string_view key, std::string_view field);

}  // namespace qx::server
