// The ignore-pattern matcher and the ignore-file reader. The input is split
// at its first NUL: the part before is a pattern and also the text of an
// ignore file, the part after is a target name and also a list of relative
// paths, one per line. A backtracking matcher written here straight from the
// pattern language (with git's "**" as a whole element) must agree with the
// compiled matcher, a second reader of
// ignore lines must find the same rules, and loadIgnore must read the same
// rules from disk.
#include "manifest/ignore_rules.h"
#include "reference.h"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace {

using kmr::fuzz::check;
using kmr::fuzz::decodeRune;

// Patterns and targets up to these sizes are checked against the reference;
// longer ones are only matched, for crashes and time.
constexpr std::size_t kRefPattern = 64;
constexpr std::size_t kRefTarget = 256;

struct Bracket {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> items;
  std::size_t end = 0; // just past the closing bracket
};

std::optional<char32_t> bracketChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') {
    return std::nullopt;
  }
  if (p[i] == '\\' && ++i >= p.size()) {
    return std::nullopt;
  }
  const auto r = decodeRune(p, i);
  if (!r.valid) {
    return std::nullopt;
  }
  i += r.width;
  return r.rune;
}

// The bracket expression whose "[" is at `i`, or nothing when malformed.
std::optional<Bracket> readBracket(std::string_view p, std::size_t i) {
  Bracket b;
  ++i;
  if (i < p.size() && p[i] == '^') {
    b.negated = true;
    ++i;
  }
  for (;;) {
    if (i >= p.size()) {
      return std::nullopt;
    }
    if (p[i] == ']' && !b.items.empty()) {
      b.end = i + 1;
      return b;
    }
    const auto lo = bracketChar(p, i);
    if (!lo) {
      return std::nullopt;
    }
    char32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      const auto upper = bracketChar(p, i);
      if (!upper) {
        return std::nullopt;
      }
      hi = *upper;
    }
    b.items.emplace_back(*lo, hi);
  }
}

bool wellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) {
        return false;
      }
      i += 2;
    } else if (p[i] == '[') {
      const auto b = readBracket(p, i);
      if (!b) {
        return false;
      }
      i = b->end;
    } else {
      ++i;
    }
  }
  return true;
}

// Backtracking over the pattern text, remembering answers per position pair.
class RefMatcher {
public:
  RefMatcher(std::string_view p, std::string_view t)
      : p_(p), t_(t), memo_((p.size() + 1) * (t.size() + 1), -1) {}

  bool run() { return wellFormed(p_) && at(0, 0); }

private:
  bool at(std::size_t pi, std::size_t ti) {
    signed char& memo = memo_[pi * (t_.size() + 1) + ti];
    if (memo < 0) {
      memo = step(pi, ti) ? 1 : 0;
    }
    return memo == 1;
  }

  bool step(std::size_t pi, std::size_t ti) {
    if (pi == p_.size()) {
      return ti == t_.size();
    }
    const bool more = ti < t_.size();
    switch (p_[pi]) {
    case '*': {
      // A run of two or more that is a whole element of the pattern, as git
      // reads it: "**/" any directories, a final "/**" anything at all.
      std::size_t end = pi;
      while (end < p_.size() && p_[end] == '*') {
        ++end;
      }
      const bool whole = end - pi >= 2 && (pi == 0 || p_[pi - 1] == '/') &&
                         (end == p_.size() || p_[end] == '/');
      if (whole && end < p_.size()) {
        if (at(end + 1, ti)) {
          return true;
        }
        for (std::size_t slash = ti; slash < t_.size(); ++slash) {
          if (t_[slash] == '/' && at(end + 1, slash + 1)) {
            return true;
          }
        }
        return false;
      }
      if (whole && pi > 0) {
        return true;
      }
      // Any other run is one "*": each of its stars may take a share.
      return at(pi + 1, ti) || (more && t_[ti] != '/' && at(pi, ti + 1));
    }
    case '?':
      return more && t_[ti] != '/' && at(pi + 1, ti + decodeRune(t_, ti).width);
    case '\\':
      return more && t_[ti] == p_[pi + 1] && at(pi + 2, ti + 1);
    case '[': {
      const auto b = readBracket(p_, pi);
      if (!more) {
        return false;
      }
      const auto r = decodeRune(t_, ti);
      bool in = false;
      for (const auto& [lo, hi] : b->items) {
        in = in || (lo <= r.rune && r.rune <= hi);
      }
      return in != b->negated && at(b->end, ti + r.width);
    }
    default:
      return more && t_[ti] == p_[pi] && at(pi + 1, ti + 1);
    }
  }

  std::string_view p_;
  std::string_view t_;
  std::vector<signed char> memo_;
};

bool refMatch(std::string_view pattern, std::string_view target) {
  return RefMatcher(pattern, target).run();
}

bool checkable(std::string_view pattern, std::string_view target) {
  return pattern.size() <= kRefPattern && target.size() <= kRefTarget;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim(std::string_view line) {
  std::size_t first = line.size();
  std::size_t last = 0;
  for (std::size_t at = 0; at < line.size();) {
    const auto r = decodeRune(line, at);
    if (!r.valid || !isUnicodeSpace(r.rune)) {
      first = std::min(first, at);
      last = at + r.width;
    }
    at += r.width;
  }
  return first >= last ? std::string_view() : line.substr(first, last - first);
}

std::vector<kmr::manifest::IgnoreRule> refRules(std::string_view contents) {
  std::vector<kmr::manifest::IgnoreRule> rules;
  if (contents.size() >= 3 && contents[0] == '\xEF' && contents[1] == '\xBB' &&
      contents[2] == '\xBF') {
    contents.remove_prefix(3); // a byte-order mark
  }
  for (auto line : kmr::fuzz::split(contents, '\n')) {
    line = trim(line.substr(0, line.find('\0')));
    if (line.empty() || line[0] == '#' || line[0] == '!') {
      continue;
    }
    kmr::manifest::IgnoreRule r;
    if (line.ends_with('/')) {
      r.dirOnly = true;
      line.remove_suffix(1);
    }
    if (line.starts_with('/')) {
      r.anchored = true;
      line.remove_prefix(1);
    } else {
      r.anchored = line.find('/') != std::string_view::npos;
    }
    if (!line.empty()) {
      r.pattern = std::string(line);
      rules.push_back(r);
    }
  }
  return rules;
}

bool sameRules(const std::vector<kmr::manifest::IgnoreRule>& a,
               const std::vector<kmr::manifest::IgnoreRule>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) {
                      return x.pattern == y.pattern &&
                             x.anchored == y.anchored && x.dirOnly == y.dirOnly;
                    });
}

// The entry's own name as the rules see it.
std::string_view ownName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return "/";
  }
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kGitignore = "*.log\nbuild/\n/dist\n";

std::filesystem::path& rootDir() {
  static std::filesystem::path root;
  return root;
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "creating a scratch ignore file", path.native());
  check(std::fwrite(contents.data(), 1, contents.size(), f) == contents.size(),
        "writing a scratch ignore file", path.native());
  std::fclose(f);
}

void checkIgnore(std::string_view contents, std::string_view paths) {
  std::vector<kmr::manifest::IgnoreRule> parsed;
  kmr::manifest::appendRules(parsed, contents);
  check(sameRules(parsed, refRules(contents)),
        "ignore lines give the expected rules", contents);

  // Files cost system calls: one input in eight goes through the disk.
  auto expected = refRules(contents);
  kmr::manifest::IgnoreSet set(expected);
  if (contents.size() % 8 == 0) {
    writeFile(rootDir() / ".kmrignore", contents);
    set = kmr::manifest::loadIgnore(rootDir().native()).value();
    const auto fromGit = refRules(kGitignore);
    expected.insert(expected.end(), fromGit.begin(), fromGit.end());
    check(sameRules(set.rules(), expected),
          "loadIgnore reads .kmrignore, then .gitignore", contents);
  }

  // The reference is slow: it answers for a bounded number of pairs per
  // input, and rules past the budget count as unknown.
  std::size_t budget = 64;
  std::size_t checked = 0;
  for (const auto path : kmr::fuzz::split(paths, '\n')) {
    if (++checked > 16) {
      break;
    }
    for (const bool isDir : {false, true}) {
      const bool got = set.match(path, isDir);
      bool want = false;
      bool known = true;
      for (const auto& r : set.rules()) {
        const std::string_view target = r.anchored ? path : ownName(path);
        if (r.dirOnly && !isDir) {
          continue;
        }
        if (budget == 0 || !checkable(r.pattern, target)) {
          known = false;
          continue;
        }
        --budget;
        want = want || refMatch(r.pattern, target);
      }
      // Rules too long for the reference can only add matches.
      check(known ? got == want : got || !want,
            "an ignore set matches when one of its rules does", path);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char scratch[] = "/tmp/kmr-pattern-fuzz-XXXXXX";
  check(::mkdtemp(scratch) != nullptr, "creating a scratch directory");
  rootDir() = scratch;
  writeFile(rootDir() / ".gitignore", kGitignore);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(rootDir(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = kmr::fuzz::bytes(data, size);
  const auto nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view target = nul == std::string_view::npos
                                      ? std::string_view()
                                      : input.substr(nul + 1);

  const auto compiled = kmr::manifest::Pattern::compile(pattern);
  check(compiled.has_value() == wellFormed(pattern),
        "a pattern compiles exactly when it is well formed", pattern);
  const bool got = kmr::manifest::detail::matchPattern(pattern, target);
  if (checkable(pattern, target)) {
    check(got == refMatch(pattern, target),
          "the matcher agrees with the reference", input);
  }
  checkIgnore(pattern, target);
  return 0;
}
