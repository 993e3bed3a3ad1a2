/*
 * Turns a printf-style format and typed arguments into text laid out the way Go's fmt package does
 * it. formatImpl walks the format once, reads each % directive into a Directive and passes it with
 * the next argument to formatOne, which chooses the layout by the held type and the verb and then
 * pads. A mismatch between format and arguments does not fail the call but appears in the text as
 * a "%!" marker. formatArgs and errorfArgs share this path, and errorfArgs also collects the error
 * to wrap. Durations, quoted strings and plain floats have entry points of their own.
 */
#include "common/format.h"

#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qx {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // The caller must pass i below s.size(), as the first byte is read unchecked.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    // min is the smallest code point that needs this length; the final check uses it to refuse
    // overlong forms.
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else return {0, 0};
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
  // within bounds.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C2 B5 gives 0x02, then 0x02 << 6 | 0x35 = 0xB5.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 would decode to 0,
  // which is below its min of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Go's strconv.IsPrint, close enough for the texts this system prints:
// controls, the C1 range, separators and BOM/specials are not printable.
bool isPrintRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  // The upper end takes in U+00A0, the no-break space, so quote writes it as an escape.
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // typographic spaces and format marks
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
}

std::string fmtDecimalFixed(double v, int prec) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  if (n < 0) return "NaN";
  // snprintf returns the full length even when it had to cut the text. A result of 512 or more
  // therefore gets a second pass into a string of exact size, with one extra byte for the
  // terminator that resize then drops.
  if (static_cast<size_t>(n) >= sizeof buf) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", prec, v);
    big.resize(static_cast<size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// One parsed directive. A width or precision of -1 means none was given, which differs from 0:
// "%.0f" prints no decimals, while "%f" prints six.
struct Directive {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string pad(std::string s, const Directive& sp) {
  if (sp.width < 0) return s;
  // Width counts runes, as Go does.
  size_t runes = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so "µs" has three bytes
  // but a width of 2.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++runes;
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - runes;
  // Minus is tested before zero, so left alignment fills with spaces even if both flags are set.
  if (sp.minus) return s + std::string(fill, ' ');
  // Zeros go between the sign and the digits: -42 with "%06d" becomes -00042.
  if (sp.zero && !s.empty() && (s[0] == '-' || s[0] == '+'))
    return s.substr(0, 1) + std::string(fill, '0') + s.substr(1);
  return std::string(fill, sp.zero ? '0' : ' ') + s;
}

std::string typeName(const FmtArg::Value& v) {
  // The numbers are positions in the FmtArg::Value variant, so reordering its alternatives would
  // mislabel arguments without a compile error.
  switch (v.index()) {
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "string";
    case 6: return "*errors.errorString";
    case 7: return "time.Duration";
    default: return "[]interface {}";
  }
}

std::string formatOne(const FmtArg& arg, const Directive& sp);

std::string valueText(const FmtArg& arg) {  // the %v form without flags
  return formatOne(arg, Directive{});
}

// The marker for a verb that does not fit the type: "%d" with the string hi gives %!d(string=hi).
// The value is printed with 'v', which formatOne accepts for every type, so the two functions
// cannot call each other forever.
std::string bad(const FmtArg& arg, const Directive& sp) {
  return std::string("%!") + sp.verb + "(" + typeName(arg.value()) + "=" + valueText(arg) + ")";
}

std::string formatInt(int64_t i, uint64_t u, bool isSigned, const Directive& sp) {
  bool neg = isSigned && i < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64_t too, whose magnitude 2^63
  // has no signed form.
  uint64_t mag = isSigned ? (neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i)) : u;
  char buf[32];
  int base = (sp.verb == 'x' || sp.verb == 'X') ? 16 : 10;
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (sp.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count. The sign is added afterwards and does not count: "%.3d" of
  // -5 gives -005.
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, sp.verb == 'X' ? "0X" : "0x");
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  else if (sp.space) digits.insert(0, " ");
  return digits;
}

std::string hexOfBytes(std::string_view s, bool upper) {
  static constexpr char lo[] = "0123456789abcdef";
  static constexpr char hi[] = "0123456789ABCDEF";
  const char* h = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up give table indexes of 8 to 15 instead
  // of negative ones.
  for (unsigned char c : s) {
    out += h[c >> 4];
    out += h[c & 0xF];
  }
  return out;
}

std::string formatFloat(double d, const Directive& sp) {
  std::string s;
  if (std::isnan(d)) s = "NaN";
  else if (std::isinf(d)) s = d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  else if (sp.verb == 'f' || sp.verb == 'F') s = fmtDecimalFixed(d, sp.prec < 0 ? 6 : sp.prec);
  else if (sp.verb == 'e' || sp.verb == 'E') {
    char buf[64];
    std::snprintf(buf, sizeof buf, sp.verb == 'e' ? "%.*e" : "%.*E", sp.prec < 0 ? 6 : sp.prec, d);
    s = buf;
  } else if (sp.prec >= 0 && (sp.verb == 'g' || sp.verb == 'v')) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", sp.prec, d);
    s = buf;
  } else {
    // Without a precision, 'g' and 'v' print the shortest digits that read back as the same
    // double.
    s = formatFloatV(d);
  }
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(0, "+");
  return s;
}

std::string formatOne(const FmtArg& arg, const Directive& sp) {
  const auto& v = arg.value();
  const char verb = sp.verb;
  std::string out;
  if (std::holds_alternative<FmtArg::Nil>(v)) {
    out = verb == 'v' ? "<nil>" : std::string("%!") + verb + "(<nil>)";
  } else if (auto* b = std::get_if<bool>(&v)) {
    if (verb == 'v' || verb == 't') out = *b ? "true" : "false";
    else out = bad(arg, sp);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X') out = formatInt(*i, 0, true, sp);
    else if (verb == 'f' || verb == 'e' || verb == 'g') out = bad(arg, sp);
    else if (verb == 'q') out = quote(std::string(1, static_cast<char>(*i))).replace(0, 1, "'").replace(2, 1, "'");
    else out = bad(arg, sp);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X') out = formatInt(0, *u, false, sp);
    else out = bad(arg, sp);
  } else if (auto* d = std::get_if<double>(&v)) {
    if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g')
      out = formatFloat(*d, sp);
    else out = bad(arg, sp);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    if (verb == 'v' || verb == 's') out = sp.prec >= 0 ? s->substr(0, static_cast<size_t>(sp.prec)) : *s;
    else if (verb == 'q') out = quote(*s);
    else if (verb == 'x' || verb == 'X') out = hexOfBytes(*s, verb == 'X');
    else out = bad(arg, sp);
  } else if (auto* e = std::get_if<Error>(&v)) {
    // An Error holding no error prints like nil, before its message is looked at.
    if (!*e) out = verb == 'v' ? "<nil>" : std::string("%!") + verb + "(<nil>)";
    else if (verb == 'v' || verb == 's' || verb == 'w') out = e->message();
    else if (verb == 'q') out = quote(e->message());
    else out = bad(arg, sp);
  } else if (auto* dur = std::get_if<Duration>(&v)) {
    if (verb == 'v' || verb == 's') out = formatDuration(*dur);
    else if (verb == 'd') out = formatInt(dur->count(), 0, true, sp);
    else if (verb == 'q') out = quote(formatDuration(*dur));
    else out = bad(arg, sp);
  } else if (auto* l = std::get_if<FmtArg::List>(&v)) {
    out = "[";
    Directive inner = sp;
    // The width belongs to the list as a whole and is applied once after the closing bracket. The
    // other flags and the precision still reach each element.
    inner.width = -1;
    for (size_t k = 0; k < l->size(); ++k) {
      if (k) out += ' ';
      out += formatOne((*l)[k], inner);
    }
    out += "]";
    return pad(out, sp);
  }
  return pad(std::move(out), sp);
}

// wrapped may be null, in which case %w only prints its message. Otherwise it must point to an
// empty Error, which receives the cause.
std::string formatImpl(std::string_view f, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      // Copies the literal text up to the next percent sign in one piece.
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so the width loop
    // starts at the first digit from 1 to 9.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints like "%.0f".
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    auto [cp, n] = decodeRune(f, i);
    // An invalid byte is consumed as a verb of length one, so the scan moves on. A valid verb of
    // several bytes is shown as '?' in the marker.
    if (n == 0) n = 1;
    sp.verb = n == 1 ? f[i] : '?';
    i += n;
    // A percent verb uses up no argument, so this test comes before the argument check.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // The first %w argument that holds an error becomes the cause. Later ones still print their
    // message but do not replace it.
    if (sp.verb == 'w' && wrapped && !*wrapped) {
      if (auto* e = std::get_if<Error>(&a.value())) *wrapped = *e;
    }
    out += formatOne(a, sp);
  }
  // Arguments left over are listed with their types: "%d" given 1 and x yields 1%!(EXTRA
  // string=x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += typeName(args[k].value()) + "=" + valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

// Go's fmtFrac/fmtInt helpers for Duration.String.
std::string durationImpl(uint64_t u, bool neg) {
  // The text is built from its last character back to its first, with w marking the start. The
  // longest result, over 2.5 million hours with nine decimals and a sign, takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  // Writes prec decimals without trailing zeros, leaves out the point if all are zero, and returns
  // the whole part. For 1500 and prec 3 it writes .5 and returns 1.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  buf[--w] = 's';
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    // Zero has no unit prefix and no sign, so it leaves before either is written.
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      unit = "n";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5";
    }  // µ
    else {
      prec = 6;
      unit = "m";
    }
    std::string_view us(unit);
    // The prefix goes in front of the 's' already written. The micro sign takes two bytes, so w
    // moves by the prefix's length, not by one.
    w -= static_cast<int>(us.size());
    std::memcpy(buf + w, us.data(), us.size());
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    // From one second up the parts are peeled off from the right: 90 seconds leaves 90, writes 30,
    // then carries 1 minute, giving 1m30s. Once a larger unit appears the smaller ones are kept
    // even at zero, as in 1h0m0s.
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The subtraction is unsigned so that the most negative count keeps its magnitude without
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return durationImpl(u, neg);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (n == 0) {
      // Only the one bad byte is escaped and skipped, so a valid character right after it is still
      // recognised.
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (n == 1 && cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (n > 1 && isPrintRune(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) appendHexEscape(out, 'x', cp, 2);
          else if (cp < 0x10000) appendHexEscape(out, 'u', cp, 4);
          else appendHexEscape(out, 'U', cp, 8);
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero and the non-finite values must be gone before shortestDecimal, which does not accept
  // them. The sign of a negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // %g with the shortest digits chooses the exponent form at precision 6.
  ShortestDecimal d = shortestDecimal(v);
  // The exponent is that of the first digit: 100000 has 5 and stays plain, 1000000 has 6 and
  // becomes 1e+06. At the small end 0.0001 stays plain and 0.00001 becomes 1e-05.
  return d.exponent < -4 || d.exponent >= 6 ? exponentDecimal(d) : plainDecimal(d);
}

std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return formatImpl(format, args, nullptr);
}

Error errorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  Error cause;
  std::string msg = formatImpl(format, args, &cause);
  // Without a %w that held an error the result has a message only, and errorIs finds nothing
  // beneath it.
  return cause ? Error::wrap(std::move(msg), cause) : Error::make(std::move(msg));
}

}  // namespace qx
