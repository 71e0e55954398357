#pragma once

// Character properties for the text helpers, from tables generated out of
// the Unicode database (see unicode_gen.py).
namespace kmr::platform::unicode {

// Whether `rune` is printable: a letter, mark, number, punctuation mark,
// symbol or the ASCII space. Controls, format characters, surrogates,
// private-use and unassigned code points, and separators other than U+0020
// are not.
bool isPrint(char32_t rune);

// The simple (one-to-one) lower-case mapping of `rune`, or `rune` itself.
char32_t toLower(char32_t rune);

} // namespace kmr::platform::unicode
