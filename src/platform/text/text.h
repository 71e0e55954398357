#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers with the exact behaviour kmr's messages and URLs need.
namespace kmr::platform::text {

// `text` in double quotes with backslash escapes, as messages quote a name:
// \" and \\; \a \b \f \n \r \t \v; other control characters and DEL as \xNN;
// bytes that are not valid UTF-8 as \xNN; non-printable characters as \uNNNN
// or \UNNNNNNNN; printable characters as they are.
std::string quote(std::string_view text);

// The longest text quoteBounded() shows whole, in bytes.
inline constexpr std::size_t kMaxQuoted = 512;

// quote(`text`) for a text of up to kMaxQuoted bytes. A longer one is cut
// at a character boundary, quoted, and followed by "... (" and its length in
// bytes and ")", as in "abc"... (1048576 bytes), so an error line that quotes
// a value of any length (a URL carrying an id from the service) stays short.
std::string quoteBounded(std::string_view text);

// A path as an error message shows it: as it is, up to kMaxQuoted bytes; a
// longer one as quoteBounded() gives it, so that a tree of any depth leaves
// a short error line.
std::string boundedPath(std::string_view path);

// `text` as it may be shown on a terminal: each control character becomes an
// escape and everything else, backslashes included, stays byte for byte, so
// ordinary text comes out unchanged. Control characters are the C0 ones
// (U+0000 to U+001F), DEL, the C1 ones (U+0080 to U+009F, in UTF-8), the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), which reorder the text after them on screen, and the line and
// paragraph separators (U+2028, U+2029): \a \b \t \n \v \f \r for those
// seven, \xHH for the other C0 ones and DEL, \uHHHH for the others (\u009b,
// \u202e). A byte 0x80 to 0x9F that is not part of valid UTF-8 becomes \xHH,
// since an 8-bit terminal takes it as a C1 control. Other invalid bytes stay
// as they are. For a terminal that does not read UTF-8 (see
// setTerminalReadsUtf8), every character whose UTF-8 form holds such a byte
// is a control too ("\xc3\x9d", U+00DD, is shown \u00dd; \UHHHHHHHH above
// U+FFFF). Hex digits are lower case.
std::string escapeControls(std::string_view text);

// Tells escapeControls and appendForTerminal, for the whole process, whether
// the terminal reads UTF-8 (it does unless told otherwise). One that does
// not, such as a Latin-1 terminal, reads the second byte of "\xc3\x9d" as a
// C1 control (OSC), which would let a name begin a terminal sequence.
void setTerminalReadsUtf8(bool utf8);

// What a text shown on a terminal may keep of what escapeControls escapes:
// log lines keep the tab and, where the terminal shows them, the colour
// sequences (ESC "[", digits and ";", "m") that build tools print.
struct TerminalKeep {
  bool tabs = false;
  bool colours = false;
};

// `text` as escapeControls shows it, appended to `out`, but for what `keep`
// keeps. When kept colour sequences leave a colour or attribute set (hidden
// text, a background), ESC "[0m" follows, so that the next line, kmr's own
// or the shell's, shows as usual; a text that resets them itself gets
// nothing.
void appendForTerminal(std::string& out, std::string_view text,
                       TerminalKeep keep = {});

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

// Makes `text` at least `size` bytes long, at least doubling it when it
// grows, and leaves the new bytes unwritten: room for a writer that fills
// it through a pointer and cuts what it did not use.
void growUninitialized(std::string& text, std::size_t size);

} // namespace kmr::platform::text
