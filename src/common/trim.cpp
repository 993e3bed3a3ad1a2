#include "common/trim.h"

namespace qx {

std::string trimBlanks(std::string_view s, std::string_view blanks) {
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(blanks);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace qx
