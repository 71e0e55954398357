#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers with the exact behaviour kmr's messages and URLs need.
namespace kmr::platform::text {

// `text` in double quotes with backslash escapes, the "%q" of messages:
// \" and \\; \a \b \f \n \r \t \v; other control characters and DEL as \xNN;
// bytes that are not valid UTF-8 as \xNN; non-printable characters as \uNNNN
// or \UNNNNNNNN; printable characters as they are.
std::string quote(std::string_view text);

// An id placed into a URL path: every byte outside A-Z a-z 0-9 and
// - . _ ~ $ & + : = @ becomes "%" and two upper-case hex digits.
std::string pathEscape(std::string_view text);

// A URL query component: letters, digits and - _ . ~ kept, space as "+",
// every other byte as "%" and two upper-case hex digits.
std::string queryEscape(std::string_view text);

// `text` without white space at either end (ASCII white space and every
// other character Unicode counts as white space).
std::string_view trimSpace(std::string_view text);

// `text` with every character lower-cased (Unicode simple lower-casing);
// bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view text);

// The number of code points in `text` (an invalid byte counts as one).
std::size_t runeCount(std::string_view text);

} // namespace kmr::platform::text
