/*
 * Splits a double into sign, shortest round-trip digits and decimal exponent, then lays those
 * parts out plainly or with an exponent.
 */
#include "common/float_text.h"

#include <charconv>
#include <cstdlib>

namespace qx {

ShortestDecimal shortestDecimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t epos = sci.find('e');
  ShortestDecimal d;
  // Scientific form has an 'e' for any finite v, so epos is valid here; infinity and NaN have
  // none.
  d.exponent = std::atoi(sci.c_str() + epos + 1);
  for (char c : sci.substr(0, epos)) {
    if (c == '-') d.negative = true;
    else if (c >= '0' && c <= '9') d.digits += c;
  }
  return d;
}

std::string plainDecimal(const ShortestDecimal& d) {
  std::string s = d.negative ? "-" : "";
  // For 1400 the digits are "14" and the exponent 3, so dp is 4 and two zeros follow; for 0.00012
  // dp is -3 and three zeros lead.
  int dp = d.exponent + 1;  // digits before the point
  if (dp <= 0) {
    s += "0." + std::string(static_cast<size_t>(-dp), '0') + d.digits;
  } else if (static_cast<size_t>(dp) >= d.digits.size()) {
    s += d.digits + std::string(static_cast<size_t>(dp) - d.digits.size(), '0');
  } else {
    s += d.digits.substr(0, static_cast<size_t>(dp)) + "." + d.digits.substr(static_cast<size_t>(dp));
  }
  return s;
}

std::string exponentDecimal(const ShortestDecimal& d) {
  std::string s = d.negative ? "-" : "";
  s += d.digits[0];
  if (d.digits.size() > 1) s += "." + d.digits.substr(1);
  s += d.exponent < 0 ? "e-" : "e+";
  int ax = d.exponent < 0 ? -d.exponent : d.exponent;
  if (ax < 10) s += '0';
  s += std::to_string(ax);
  return s;
}

}  // namespace qx
