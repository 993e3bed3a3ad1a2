#include "common/json.h"

#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qx {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.substr(start, upto - start));
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    // Validate one multi-byte sequence.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid) {
      static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

std::string jsonFloat(double v) {
  if (!std::isfinite(v)) return "null";  // Go refuses these; a document never holds them
  // Zero needs its own branch, since the range test below would send it to the exponent form.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Go's encoder: plain digits, or an exponent below 1e-6 and from 1e21 on,
  // written "1e-7" rather than "1e-07".
  ShortestDecimal d = shortestDecimal(v);
  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) return plainDecimal(d);
  std::string s = exponentDecimal(d);
  size_t n = s.size();
  // Drops the padding zero of a one-digit negative exponent: "1e-07" becomes "1e-7", while "1e-10"
  // has no '0' in that place and stays.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

void appendJSON(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Unsigned values have their own case because those above the int64_t maximum would not
    // survive the signed one.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += jsonFloat(v.get<double>()); break;
    case Json::value_t::string: appendJSONString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendJSON(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // nlohmann::json keeps objects in a std::map: already in byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key());
        out += ':';
        appendJSON(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

std::string marshalJSON(const Json& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::make(e.what());
  }
}

std::string jsonStr(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool jsonBool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace qx
