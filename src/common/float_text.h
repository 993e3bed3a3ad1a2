// Shortest round-trip decimal digits of a double, shared by the formatter
// and the JSON writer (both print floats the way the other implementations do).
#pragma once

#include <string>

namespace qx {

struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // significant digits, no point
  int exponent = 0;    // decimal exponent of the first digit
};

// v must be finite and non-zero.
ShortestDecimal shortestDecimal(double v);
// The digits written out without an exponent ("0.00012", "1400", "12345678901234567000").
std::string plainDecimal(const ShortestDecimal& d);
// The digits with an exponent of at least two digits ("1.5e+21", "1e-07").
std::string exponentDecimal(const ShortestDecimal& d);

}  // namespace qx
