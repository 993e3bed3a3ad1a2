// Trimming of ASCII blanks around settings, list items and request fields.
// (Names the configuration assembly compares use the Unicode-aware
// trimSpace of the server's text rules instead.)
#pragma once

#include <string>
#include <string_view>

namespace qx {

// The blanks a C-locale isspace accepts.
inline constexpr std::string_view asciiSpace = " \t\r\n\v\f";
// Blanks of typed and pasted lines: vertical tab and form feed stay.
inline constexpr std::string_view lineBlanks = " \t\r\n";

// s without the leading and trailing bytes found in blanks.
std::string trimBlanks(std::string_view s, std::string_view blanks = asciiSpace);

}  // namespace qx
