#pragma once

#include <string>
#include <string_view>

// Helpers of the login and link commands (declared in cli/commands.h).
namespace kmr::cli {

// Where `kmr login` signs in when neither a flag nor the environment says
// otherwise: the service's API and its dashboard.
inline constexpr std::string_view kDefaultAPIURL = "https://api.kelmora.dev";
inline constexpr std::string_view kDefaultAuthURL =
    "https://dashboard.kelmora.dev";

// The value of the environment variable `name`, or `fallback` when it is
// unset or empty.
std::string env(std::string_view name, std::string_view fallback);

// The last element of `path` as the project's default name: "." for an
// empty path, "/" for the root; trailing slashes do not count.
std::string baseName(std::string_view path);

} // namespace kmr::cli
