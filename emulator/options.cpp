/*
 * Turns the argument list into Options by way of one table: an entry names a flag, says what kind
 * of value it takes, and carries the setter that stores it. The parser looks an argument up there,
 * fetches and checks the value by kind, then calls the setter; rules that involve the finished
 * Options run after the last argument. The usage text is printed from the same table, so a new
 * entry is both parsed and documented.
 */
#include "emulator/options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <optional>

namespace kmr::emulator {
namespace {

enum class Kind { Switch, Number, Text };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  // Gets the value's text and its number; for a Text flag the number is 0, for a Switch the text
  // is empty and the number 0. A repeated flag runs its setter again, so the last value wins.
  std::function<void(Options&, const std::string&, long)> set;
};

const std::vector<Flag>& flags() {
  // Built on the first call and kept until exit, so the parser may hold a pointer to an entry.
  static const std::vector<Flag> kFlags = {
      {"port", Kind::Number, "port to listen on (0: a free one)",
       [](Options& o, const std::string&, long n) {
         // number() refuses more than an int holds, so the cast loses nothing.
         o.port = static_cast<int>(n);
       }},
      {"tls", Kind::Switch, "serve HTTPS with a certificate made at start",
       [](Options& o, const std::string&, long) { o.tls = true; }},
      {"ca-file", Kind::Text, "where to write the CA certificate (with --tls)",
       [](Options& o, const std::string& v, long) { o.caFile = v; }},
      {"url-file", Kind::Text, "where to write the base URL",
       [](Options& o, const std::string& v, long) { o.urlFile = v; }},
      {"url-host", Kind::Text,
       "host name in the URLs handed out (127.0.0.1; localhost suits TLS "
       "clients that match no IP address)",
       [](Options& o, const std::string& v, long) { o.urlHost = v; }},
      {"auto-approve", Kind::Switch, "approve every sign-in at once",
       [](Options& o, const std::string&, long) { o.autoApprove = true; }},
      {"absolute-uploads", Kind::Switch,
       "hand out signed upload URLs on a second listener",
       [](Options& o, const std::string&, long) { o.absoluteUploads = true; }},
      {"data-dir", Kind::Text, "keep state and contents in this directory",
       [](Options& o, const std::string& v, long) { o.dataDir = v; }},
      {"build-ms", Kind::Number, "how long a source build takes (600)",
       [](Options& o, const std::string&, long n) {
         o.buildTime = std::chrono::milliseconds(n);
       }},
      {"runtime-interval-ms", Kind::Number,
       "time between two lines of a running app (500)",
       [](Options& o, const std::string&, long n) {
         o.runtimeInterval = std::chrono::milliseconds(n);
       }},
  };
  return kFlags;
}

std::optional<long> number(const std::string& text) {
  long value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "12x" stops at the x with value 12. An empty text fails
  // through ec, and "-1" parses but falls to the sign test.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::expected<CommandLine, std::string>
parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      return std::unexpected("unexpected argument " + arg);
    }
    auto eq = arg.find('=');
    // For "--port=80" eq is 6, so 4 characters from index 2 give "port". Without '=' the length is
    // npos, which takes the rest.
    std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
    const Flag* flag = nullptr;
    for (const auto& f : flags()) {
      flag = name == f.name ? &f : flag;
    }
    if (flag == nullptr) {
      return std::unexpected("unknown flag --" + name);
    }
    if (flag->kind == Kind::Switch) {
      if (eq != std::string::npos) {
        return std::unexpected("--" + name + " takes no value");
      }
      flag->set(line.options, "", 0);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Taken whatever it looks like, so "--port -1" reaches the number check with "-1"; the
      // increment keeps the loop from reading it as a flag.
      value = args[++i];
    } else {
      return std::unexpected("--" + name + " needs a value");
    }
    long n = 0;
    if (flag->kind == Kind::Number) {
      auto parsed = number(value);
      if (!parsed) {
        return std::unexpected("--" + name +
                               " wants a number of 0 or more, not " + value);
      }
      n = *parsed;
    } else if (value.empty()) {
      return std::unexpected("--" + name + " needs a value");
    }
    flag->set(line.options, value, n);
  }
  // Checked once all flags are in, so --ca-file may come before or after --tls.
  const Options& o = line.options;
  if (o.port > 65535) {
    return std::unexpected("--port must be below 65536");
  }
  if (o.tls && o.caFile.empty()) {
    return std::unexpected("--tls needs --ca-file");
  }
  if (o.runtimeInterval.count() == 0) {
    return std::unexpected("--runtime-interval-ms must be at least 1");
  }
  return line;
}

std::string usage() {
  std::string text =
      "usage: kelmora-emulator [flags]\n\n"
      "A local stand-in for the Kelmora service. Prints its base URL and\n"
      "serves until SIGINT or SIGTERM.\n\nflags:\n";
  for (const auto& f : flags()) {
    std::string left = std::string("  --") + f.name +
                       (f.kind == Kind::Number ? " N"
                        : f.kind == Kind::Text ? " PATH"
                                               : "");
    // "  --port N" has 10 characters and gets 18 spaces; a text longer than 26 would still keep
    // two before its help.
    left.resize(std::max<std::size_t>(left.size() + 2, 28), ' ');
    text += left + f.help + "\n";
  }
  return text;
}

} // namespace kmr::emulator
