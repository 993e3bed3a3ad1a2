// Text rules the assembly applies to names and settings: white space and
// letter case treated as the rest of the system's tooling treats them, so
// two implementations given the same input pick the same names.
#pragma once

#include <string>
#include <string_view>

namespace qx::server {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view s);

// Lowercases ASCII letters, plus the two non-ASCII letters whose lowercase
// form is ASCII (KELVIN SIGN -> "k", LATIN CAPITAL I WITH DOT -> "i"). Other
// bytes stay: every rule that reads the result accepts ASCII only.
std::string toLowerText(std::string_view s);

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there does not
// begin one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i);

}  // namespace qx::server
