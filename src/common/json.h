// JSON in and out. Trees are nlohmann::json (object keys sorted by byte);
// the writer follows Go's encoding/json so every document, reply and dump
// reads byte for byte like the other implementations':
//   keys in byte order, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029
//   escaped, invalid UTF-8 as U+FFFD, integers as integers, doubles in Go's
//   shortest form (1400.0 -> 1400, 1e21 -> 1e+21).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qx {

using Json = nlohmann::json;

// Compact JSON text.
std::string marshalJSON(const Json& v);
void appendJSON(std::string& out, const Json& v);
// A JSON string literal with Go's escaping.
void appendJSONString(std::string& out, std::string_view s);
// Go's float64 encoding.
std::string jsonFloat(double v);

// Parses JSON text; errors carry the parser's message.
Result<Json> parseJSON(std::string_view text);

// Lenient field readers: a missing field or one of another type reads as empty.
std::string jsonStr(const Json& obj, std::string_view key);
bool jsonBool(const Json& obj, std::string_view key);

}  // namespace qx
