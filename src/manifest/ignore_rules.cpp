// How matching works: a pattern is parsed once into tokens (a literal byte,
// "?", a run of "*", "**/" or a final "/**", or a bracket set with its
// ranges). Matching then runs the tokens over the target as a set of
// reachable byte positions, one step per token, instead of backtracking: a
// "*" extends every reachable position up to the next "/", "**/" to just
// past every later "/", a final "**" to the end; the other tokens move each
// position over one byte or one UTF-8 character. The target matches when its
// end is reachable after the last token. This is linear in the pattern times
// the target, needs no recursion, and stays exact where a bracket set lets a
// "*" continue past a
// "/" it matched.
#include "manifest/ignore_rules.h"

#include "platform/fs/files.h"
#include "platform/fs/input_file.h"
#include "platform/fs/walk.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace kmr::manifest {

namespace utf8 = platform::utf8;

namespace {

// One item character inside brackets, "\"-escapes resolved. Nothing when the
// item cannot start here or the pattern ends before the closing bracket.
std::optional<char32_t> bracketItem(std::string_view pattern, std::size_t& at) {
  if (at >= pattern.size() || pattern[at] == '-' || pattern[at] == ']') {
    return std::nullopt;
  }
  if (pattern[at] == '\\') {
    if (++at >= pattern.size()) {
      return std::nullopt;
    }
  }
  auto decoded = utf8::decode(pattern, at);
  if (decoded.rune == utf8::kRuneError && decoded.width == 1) {
    return std::nullopt;
  }
  at += decoded.width;
  if (at >= pattern.size()) {
    return std::nullopt; // never closed
  }
  return decoded.rune;
}

// Reachable positions: a small array on the stack for ordinary names.
class Positions {
public:
  explicit Positions(std::size_t size) : size_(size) {
    if (size > small_.size()) {
      large_.resize(size);
    }
    clear();
  }
  unsigned char* data() {
    return large_.empty() ? small_.data() : large_.data();
  }
  void clear() { std::fill(data(), data() + size_, 0); }

private:
  std::size_t size_;
  std::array<unsigned char, 256> small_;
  std::vector<unsigned char> large_;
};

} // namespace

// git's meaning of "**" as a whole element of the pattern: "**/" at the
// start or after a "/" stands for any number of directories, none
// included, and "/**" at the end for everything inside. Anywhere else (and
// alone: "**" is every name either way) a run of asterisks is one "*".
Pattern::Op Pattern::starRun(const std::vector<Token>& before,
                             std::string_view pattern, std::size_t begin,
                             std::size_t end) {
  const bool elementStart =
      before.empty() || before.back().op == Op::Dirs ||
      (before.back().op == Op::Byte && before.back().byte == '/');
  if (end - begin < 2 || !elementStart) {
    return Op::Star;
  }
  if (end < pattern.size() && pattern[end] == '/') {
    return Op::Dirs;
  }
  if (end == pattern.size() && !before.empty()) {
    return Op::Rest;
  }
  return Op::Star;
}

std::optional<Pattern> Pattern::compile(std::string_view pattern) {
  Pattern out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      std::size_t end = i;
      while (end < pattern.size() && pattern[end] == '*') {
        ++end;
      }
      const Op op = starRun(out.tokens_, pattern, i, end);
      i = op == Op::Dirs ? end + 1 : end; // "**/" takes its "/" along
      if (op != Op::Star || out.tokens_.empty() ||
          out.tokens_.back().op != Op::Star) {
        out.tokens_.push_back(Token{op});
      }
    } else if (c == '?') {
      ++i;
      out.tokens_.push_back(Token{Op::Any});
    } else if (c == '\\') {
      if (++i >= pattern.size()) {
        return std::nullopt;
      }
      out.tokens_.push_back(
          Token{Op::Byte, false, static_cast<unsigned char>(pattern[i++])});
    } else if (c == '[') {
      Token set{Op::Set};
      ++i;
      if (i < pattern.size() && pattern[i] == '^') {
        set.negated = true;
        ++i;
      }
      set.first = static_cast<std::uint32_t>(out.ranges_.size());
      for (;;) {
        if (i < pattern.size() && pattern[i] == ']' &&
            out.ranges_.size() > set.first) {
          ++i;
          break;
        }
        auto lo = bracketItem(pattern, i);
        if (!lo) {
          return std::nullopt;
        }
        char32_t hi = *lo;
        if (pattern[i] == '-') {
          ++i;
          auto upper = bracketItem(pattern, i);
          if (!upper) {
            return std::nullopt;
          }
          hi = *upper;
        }
        out.ranges_.emplace_back(*lo, hi);
      }
      set.last = static_cast<std::uint32_t>(out.ranges_.size());
      out.tokens_.push_back(set);
    } else {
      ++i;
      out.tokens_.push_back(
          Token{Op::Byte, false, static_cast<unsigned char>(c)});
    }
  }
  std::size_t front = 0;
  while (front < out.tokens_.size() && out.tokens_[front].op == Op::Byte) {
    out.head_ += static_cast<char>(out.tokens_[front++].byte);
  }
  out.literal_ = front == out.tokens_.size();
  std::size_t back = out.tokens_.size();
  while (!out.literal_ && out.tokens_[back - 1].op == Op::Byte) {
    --back;
  }
  for (std::size_t t = back; !out.literal_ && t < out.tokens_.size(); ++t) {
    out.tail_ += static_cast<char>(out.tokens_[t].byte);
  }
  return out;
}

bool Pattern::matches(std::string_view target) const {
  // Each literal byte matches one byte: a target that does not begin and end
  // with the pattern's literal ends cannot match, and one of a literal
  // pattern matches only itself. With thousands of rules this check is most
  // of the work.
  if (literal_) {
    return target == head_;
  }
  if (target.size() < head_.size() + tail_.size() ||
      !target.starts_with(head_) || !target.ends_with(tail_)) {
    return false;
  }
  const std::size_t n = target.size();
  Positions currentBuffer(n + 1);
  Positions nextBuffer(n + 1);
  unsigned char* current = currentBuffer.data();
  unsigned char* next = nextBuffer.data();
  current[0] = 1;
  for (const Token& token : tokens_) {
    std::fill(next, next + n + 1, 0);
    bool any = false;
    if (token.op == Op::Star) {
      bool reach = false;
      for (std::size_t p = 0; p <= n; ++p) {
        reach = reach || current[p] != 0;
        if (reach) {
          next[p] = 1;
          any = true;
          reach = p < n && target[p] != '/';
        }
      }
    } else if (token.op == Op::Dirs) {
      // Stay, or move past any "/" further on.
      bool reach = false;
      for (std::size_t p = 0; p <= n; ++p) {
        if ((reach && target[p - 1] == '/') || current[p] != 0) {
          next[p] = 1;
          any = true;
        }
        reach = reach || current[p] != 0;
      }
    } else if (token.op == Op::Rest) {
      bool reach = false;
      for (std::size_t p = 0; p <= n; ++p) {
        reach = reach || current[p] != 0;
        next[p] = reach ? 1 : 0;
        any = any || reach;
      }
    } else {
      for (std::size_t p = 0; p < n; ++p) {
        if (current[p] == 0) {
          continue;
        }
        std::size_t width = 0;
        if (token.op == Op::Byte) {
          width = static_cast<unsigned char>(target[p]) == token.byte ? 1 : 0;
        } else if (token.op == Op::Any) {
          width = target[p] == '/' ? 0 : utf8::decode(target, p).width;
        } else {
          auto decoded = utf8::decode(target, p);
          bool inSet = false;
          for (auto r = token.first; r < token.last && !inSet; ++r) {
            inSet = ranges_[r].first <= decoded.rune &&
                    decoded.rune <= ranges_[r].second;
          }
          width = inSet != token.negated ? decoded.width : 0;
        }
        if (width > 0) {
          next[p + width] = 1;
          any = true;
        }
      }
    }
    if (!any) {
      return false;
    }
    std::swap(current, next);
  }
  return current[n] != 0;
}

bool detail::matchPattern(std::string_view pattern, std::string_view target) {
  auto compiled = Pattern::compile(pattern);
  return compiled && compiled->matches(target);
}

std::optional<std::string_view> Pattern::literal() const {
  if (!literal_) {
    return std::nullopt;
  }
  return std::string_view(head_);
}

std::optional<std::string_view> Pattern::starThenLiteral() const {
  if (literal_ || !head_.empty() || tokens_.size() != tail_.size() + 1 ||
      tokens_.front().op != Op::Star) {
    return std::nullopt;
  }
  return std::string_view(tail_);
}

IgnoreSet::IgnoreSet(std::vector<IgnoreRule> rules,
                     const platform::Context* ctx)
    : rules_(std::move(rules)) {
  compiled_.reserve(rules_.size());
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (ctx != nullptr && i % 512 == 511 && ctx->done()) {
      *this = IgnoreSet();
      return;
    }
    const IgnoreRule& r = rules_[i];
    compiled_.push_back(Pattern::compile(r.pattern));
    const auto& pattern = compiled_.back();
    if (!pattern) {
      continue; // matches nothing
    }
    const std::size_t kind = r.dirOnly ? 1 : 0;
    if (auto text = pattern->literal()) {
      (r.anchored ? paths_ : names_)[kind].emplace(*text);
    } else if (auto ending = pattern->starThenLiteral();
               ending && !r.anchored) {
      endings_[kind].emplace(*ending);
    } else {
      general_.push_back(i);
    }
  }
}

bool IgnoreSet::match(std::string_view relative, bool isDir,
                      const platform::Context* ctx) const {
  // The entry's own name: what follows the last "/", trailing "/" ignored.
  std::string_view name = relative;
  if (name.empty()) {
    name = ".";
  } else {
    while (!name.empty() && name.back() == '/') {
      name.remove_suffix(1);
    }
    if (name.empty()) {
      name = "/";
    } else if (auto slash = name.rfind('/'); slash != name.npos) {
      name.remove_prefix(slash + 1);
    }
  }
  // Which rule accepts makes no difference: the simple ones are looked up
  // first. A "*" never runs over a "/", so an ending can only start at or
  // before the first "/" of the name.
  const std::size_t starEnd = std::min(name.find('/'), name.size());
  for (std::size_t kind = 0; kind < (isDir ? 2U : 1U); ++kind) {
    if ((!names_[kind].empty() && names_[kind].contains(std::string(name))) ||
        (!paths_[kind].empty() &&
         paths_[kind].contains(std::string(relative)))) {
      return true;
    }
    if (!endings_[kind].empty()) {
      for (std::size_t at = 0; at <= starEnd; ++at) {
        if (endings_[kind].contains(std::string(name.substr(at)))) {
          return true;
        }
      }
    }
  }
  // Tens of thousands of rules that must each be matched can take longer
  // than an interrupt may wait.
  constexpr std::size_t kRulesBetweenChecks = 512;
  for (std::size_t g = 0; g < general_.size(); ++g) {
    if (ctx != nullptr && g % kRulesBetweenChecks == kRulesBetweenChecks - 1 &&
        ctx->done()) {
      return false;
    }
    const std::size_t i = general_[g];
    const IgnoreRule& r = rules_[i];
    if (r.dirOnly && !isDir) {
      continue;
    }
    if (compiled_[i]->matches(r.anchored ? relative : name)) {
      return true;
    }
  }
  return false;
}

void appendRules(std::vector<IgnoreRule>& rules, std::string_view contents) {
  // Editors on Windows save text with a byte-order mark in front, which
  // would otherwise become part of the first rule; git skips it too.
  if (contents.starts_with("\xEF\xBB\xBF")) {
    contents.remove_prefix(3);
  }
  for (;;) {
    auto end = contents.find('\n');
    // A line ends at a NUL byte too, as git reads it.
    std::string_view line = contents.substr(0, end);
    line = platform::text::trimSpace(line.substr(0, line.find('\0')));
    // Negations are not supported: such a line brings nothing back.
    if (!line.empty() && line.front() != '#' && line.front() != '!') {
      IgnoreRule r;
      if (line.back() == '/') {
        r.dirOnly = true;
        line.remove_suffix(1);
      }
      if (!line.empty() && line.front() == '/') {
        r.anchored = true;
        line.remove_prefix(1);
      } else {
        r.anchored = line.find('/') != line.npos;
      }
      if (!line.empty()) {
        r.pattern = std::string(line);
        rules.push_back(std::move(r));
      }
    }
    if (end == contents.npos) {
      return;
    }
    contents.remove_prefix(end + 1);
  }
}

platform::Result<IgnoreSet> loadIgnore(std::string_view root,
                                       const platform::Context* ctx) {
  // Some 50,000 rules: far beyond any real ignore file, and still loaded
  // and matched in moments.
  constexpr std::size_t kMaxIgnoreBytes = 1024 * 1024;
  std::vector<IgnoreRule> rules;
  std::string contents;
  for (std::string_view name : {".kmrignore", ".gitignore"}) {
    const std::string path = platform::fs::joinPath(root, name);
    // A missing or unreadable file (or a directory of that name) adds
    // nothing, and nobody is told.
    auto file = platform::InputFile::open(path);
    if (!file) {
      continue;
    }
    // One too large to read is no such file: its rules would be lost and
    // what they leave out deployed.
    auto tooLarge = [&] {
      return platform::fail(fmt::format(
          "ignore file {} is larger than 1 MiB: its rules cannot be read",
          platform::text::boundedPath(path)));
    };
    auto size = file->size();
    if (size && static_cast<std::uint64_t>(*size) > kMaxIgnoreBytes) {
      return tooLarge();
    }
    // It may grow while it is read: the limit holds for what is read.
    contents.clear();
    char chunk[65536];
    bool read = true;
    for (;;) {
      auto n = file->read(chunk, sizeof chunk);
      if (!n) {
        read = false;
        break;
      }
      if (*n == 0) {
        break;
      }
      if (*n > kMaxIgnoreBytes - contents.size()) {
        return tooLarge();
      }
      contents.append(chunk, *n);
    }
    if (read) {
      appendRules(rules, contents);
    }
  }
  return IgnoreSet(std::move(rules), ctx);
}

} // namespace kmr::manifest
