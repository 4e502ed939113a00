// How the device link reads the console's replies: the bound of a reply line
// and the two patterns that recognise reply lines. Both patterns use the
// ECMAScript grammar and are searched anywhere in a reply line
// (std::regex_search). They are built once at static initialisation, in the
// console's source unit, and only read afterwards, from any thread.
#pragma once

#include <cstddef>
#include <regex>

namespace zav {

// Every reply line is read with this bound; a longer line comes in pieces.
constexpr size_t kMaxReplyLine = 512;

// A dated line: a date of four, two and two digits joined by hyphens followed
// by at least one more character. The match runs from the first such date to
// the end of the line: it is the part of the line that is kept.
extern const std::regex date_line_regex;

// The device's prompt line: any line that holds "MIRQ".
extern const std::regex prompt_regex;

}  // namespace zav
