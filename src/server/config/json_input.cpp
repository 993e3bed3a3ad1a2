#include "server/config/json_input.h"

#include <cmath>
#include <cstdint>

#include "common/format.h"
#include "server/config/text_rules.h"

namespace qx::server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so i may lie past the end of the text, as it can when prepareText
  // looks for the second half of a pair at i + 6.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites the text so the strict parser reads it the way the tolerant
// decoders do (see the header). Syntax errors are left for the parser.
Result<std::string> prepareText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  int depth = 0;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    auto uc = static_cast<unsigned char>(c);
    if (inString) {
      if (c == '"') {
        inString = false;
        out += c;
        ++i;
      } else if (c == '\\') {
        int unit = escapedUnit(in, i);
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(in, i + 6))) {
          out.append(in.substr(i, 12));
          i += 12;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
          out += "\\ufffd";
          i += 6;
        } else {
          size_t n = std::min<size_t>(2, in.size() - i);
          out.append(in.substr(i, n));
          i += n;
        }
      } else if (uc < 0x80) {
        out += c;
        ++i;
      } else if (size_t n = utf8SequenceLength(in, i)) {
        out.append(in.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxJSONDepth) return Error::make("exceeded max depth");
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '-':
        // "-0" is negative zero as a double; the integer reader would drop the sign.
        // An exponent's sign ("1e-0") is not a number of its own.
        if (i + 1 < in.size() && in[i + 1] == '0' && !(i > 0 && (in[i - 1] == 'e' || in[i - 1] == 'E'))) {
          char next = i + 2 < in.size() ? in[i + 2] : ' ';
          if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) {
            out += "-0.0";
            i += 2;
            continue;
          }
        }
        break;
      default: break;
    }
    out += c;
    ++i;
  }
  return out;
}

// Integers of more than 53 bits cannot be held exactly as doubles; other
// decoders round them, so round them here too.
void roundWideIntegers(Json& v) {
  constexpr uint64_t exact = uint64_t{1} << 53;
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > exact) v = static_cast<double>(u);
      break;
    }
    case Json::value_t::number_integer: {
      auto s = v.get<int64_t>();
      if (s < -static_cast<int64_t>(exact) || s > static_cast<int64_t>(exact)) v = static_cast<double>(s);
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& e : v) roundWideIntegers(e);
      break;
    default: break;
  }
}

template <class J>
Result<J> parseWith(std::string_view text) {
  auto prepared = prepareText(text);
  if (!prepared.ok()) return prepared.err;
  // The parser reports bad syntax by throwing; catching it here lets callers deal with Result
  // alone.
  try {
    return J::parse(prepared.value);
  } catch (const std::exception& e) {
    return Error::make(e.what());
  }
}

const char* typeName(const nlohmann::ordered_json& v) { return v.type_name(); }

// Folds a key for the case-insensitive field match: ASCII letters to upper
// case, and the two non-ASCII letters that fold onto ASCII ones
// (LATIN SMALL LETTER LONG S -> S, KELVIN SIGN -> K).
std::string foldKey(std::string_view s) {
  // Other bytes pass unchanged, so letters outside ASCII, apart from those two, must match
  // exactly.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      ++i;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      i += 2;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'K';
      i += 3;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<Json> parseJSONValue(std::string_view text) {
  auto r = parseWith<Json>(text);
  // Record lists skip this step; the field readers take only strings and booleans from them.
  if (r.ok()) roundWideIntegers(r.value);
  return r;
}

Result<Json> parseJSONObject(std::string_view text) {
  auto r = parseJSONValue(text);
  if (r.ok() && !r.value.is_object())
    return Error::make(fmt("cannot decode %s as an object", std::string(r.value.type_name())));
  return r;
}

Result<std::vector<nlohmann::ordered_json>> parseRecordList(std::string_view text) {
  auto r = parseWith<nlohmann::ordered_json>(text);
  if (!r.ok()) return r.err;
  std::vector<nlohmann::ordered_json> out;
  if (r.value.is_null()) return out;
  if (!r.value.is_array()) return Error::make(fmt("cannot decode %s as a list", std::string(typeName(r.value))));
  for (size_t i = 0; i < r.value.size(); ++i) {
    auto& e = r.value[i];
    // A null element still takes a place in the list, so it yields a record with default values
    // instead of being dropped.
    if (e.is_null()) {
      out.emplace_back(nlohmann::ordered_json::object());
    } else if (e.is_object()) {
      out.push_back(std::move(e));
    } else {
      return Error::make(fmt("element %d: cannot decode %s as an object", i, std::string(typeName(e))));
    }
  }
  return out;
}

Result<nlohmann::ordered_json> parseRecord(std::string_view text) {
  auto r = parseWith<nlohmann::ordered_json>(text);
  if (!r.ok()) return r.err;
  if (r.value.is_null()) return nlohmann::ordered_json::object();
  if (!r.value.is_object()) return Error::make(fmt("cannot decode %s as an object", std::string(typeName(r.value))));
  return r;
}

bool fieldNameMatches(std::string_view key, std::string_view field) {
  return key == field || foldKey(key) == foldKey(field);
}

namespace {
template <class T, class Check>
Error readField(const nlohmann::ordered_json& record, std::string_view field, T& out, const char* want, Check isWanted) {
  if (!record.is_object()) return {};
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!fieldNameMatches(it.key(), field) || it->is_null()) continue;
    if (!isWanted(*it))
      return Error::make(fmt("field %q: cannot decode %s as %s", field, std::string(it->type_name()), want));
    out = it->template get<T>();
  }
  return {};
}
}  // namespace

Error readStringField(const nlohmann::ordered_json& record, std::string_view field, std::string& out) {
  return readField(record, field, out, "string", [](const auto& v) { return v.is_string(); });
}

Error readBoolField(const nlohmann::ordered_json& record, std::string_view field, bool& out) {
  return readField(record, field, out, "bool", [](const auto& v) { return v.is_boolean(); });
}

}  // namespace qx::server
