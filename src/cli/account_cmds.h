#pragma once

#include <string_view>

// Defaults of the login command (declared in cli/commands.h).
namespace kmr::cli {

// Where `kmr login` signs in when neither a flag nor the environment says
// otherwise: the service's API and its dashboard.
inline constexpr std::string_view kDefaultAPIURL = "https://api.kelmora.dev";
inline constexpr std::string_view kDefaultAuthURL =
    "https://dashboard.kelmora.dev";

} // namespace kmr::cli
