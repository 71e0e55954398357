#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// Ignore rules: the patterns of the ".kmrignore" and ".gitignore" files at
// the root of a deployed directory, and the shell-style pattern language
// they are written in.
namespace kmr::manifest {

// A pattern of the ignore language, parsed once: "*" any run without "/",
// "?" one character other than "/", "[...]" / "[^...]" one character of (not
// of) a set of characters and ranges, "\" making the next character literal.
// As in git, "**" that is a whole element of the pattern crosses "/": "**/"
// at the start or after a "/" is any number of directories (none too), "/**"
// at the end everything below; any other run of asterisks is one "*".
class Pattern {
public:
  // Nothing when `pattern` is malformed (an unclosed or empty bracket
  // expression, an item starting with an unescaped "-" or "]", a range
  // without its upper end, a trailing "\", invalid UTF-8 inside brackets).
  static std::optional<Pattern> compile(std::string_view pattern);

  // Whether the pattern matches the whole of `target`.
  bool matches(std::string_view target) const;

  // The text a pattern without wildcards matches, alone.
  std::optional<std::string_view> literal() const;
  // For a pattern of one "*" and then literal bytes only: those bytes (it
  // matches them after any run without "/").
  std::optional<std::string_view> starThenLiteral() const;

private:
  // Dirs: "**/", any run that is empty or ends with "/"; Rest: a final
  // "**" after a "/", any run at all.
  enum class Op : std::uint8_t { Byte, Any, Star, Set, Dirs, Rest };
  struct Token {
    Op op;
    bool negated = false;              // Set: "[^...]"
    unsigned char byte = 0;            // Byte
    std::uint32_t first = 0, last = 0; // Set: its items in ranges_
  };
  // What the asterisks at [`begin`, `end`) of `pattern` are, after the
  // tokens `before`.
  static Op starRun(const std::vector<Token>& before, std::string_view pattern,
                    std::size_t begin, std::size_t end);

  std::vector<Token> tokens_;
  std::vector<std::pair<char32_t, char32_t>> ranges_;
  // The literal bytes the pattern starts and ends with (all of it, in
  // `head_`, when it has no wildcard): most targets fail on these at once.
  std::string head_, tail_;
  bool literal_ = true;
};

namespace detail {
// Whether `pattern` matches the whole of `target`; a malformed pattern
// matches nothing. For tests and the fuzz target.
bool matchPattern(std::string_view pattern, std::string_view target);
} // namespace detail

// One ignore line.
struct IgnoreRule {
  std::string pattern; // never empty; without the removed leading/trailing "/"
  bool anchored = false; // matched against the whole relative path
  bool dirOnly = false;  // applies to directories only
};

// The rules of both ignore files, ".kmrignore" first.
class IgnoreSet {
public:
  IgnoreSet() = default;
  // Compiles `rules`. When `ctx` is given and cancelled meanwhile, the set
  // is left empty: the caller is to stop.
  explicit IgnoreSet(std::vector<IgnoreRule> rules,
                     const platform::Context* ctx = nullptr);

  // True when some rule accepts `relative` ("/"-separated, below the root;
  // `isDir` tells whether the entry is a directory). When `ctx` is given and
  // cancelled meanwhile, the matching stops early and the answer means
  // nothing: the caller is to stop too.
  bool match(std::string_view relative, bool isDir,
             const platform::Context* ctx = nullptr) const;

  const std::vector<IgnoreRule>& rules() const { return rules_; }

private:
  std::vector<IgnoreRule> rules_;
  std::vector<std::optional<Pattern>> compiled_; // one per rule
  // The common simple rules, looked up instead of matched one by one; [0]
  // for every entry, [1] for directories only. The others are in general_.
  std::array<std::unordered_set<std::string>, 2> names_;   // "name"
  std::array<std::unordered_set<std::string>, 2> paths_;   // "/a/name"
  std::array<std::unordered_set<std::string>, 2> endings_; // "*.ext"
  std::vector<std::size_t> general_;
};

// Appends to `rules` the rules of one ignore file's contents: a leading
// UTF-8 byte-order mark skipped, lines split at "\n", cut at a NUL byte (as
// git reads them) and trimmed; empty lines, comments ("#") and negations
// ("!") dropped; one trailing "/" makes the rule directory-only, one leading
// "/" (or any "/" inside) anchors it.
void appendRules(std::vector<IgnoreRule>& rules, std::string_view contents);

// The rules of ".kmrignore" and then ".gitignore" in `root`. A file that is
// missing or cannot be read (no regular file, a read error) contributes no
// rules; one larger than 1 MiB, far beyond any real ignore file, fails
// ("ignore file <path> is larger than 1 MiB: its rules cannot be read"),
// since what its rules leave out would otherwise be deployed.
// Loading some 50,000 rules takes a moment: when `ctx` is given and
// cancelled meanwhile, the set is empty and the caller is to stop.
platform::Result<IgnoreSet> loadIgnore(std::string_view root,
                                       const platform::Context* ctx = nullptr);

} // namespace kmr::manifest
