#pragma once

#include <string_view>

// The operating system and processor architecture this build is for, in
// lower case ("linux", "amd64"): the one place that reads the compiler's
// target macros.
namespace kmr::platform::target {

#if defined(_WIN32)
inline constexpr std::string_view kOperatingSystem = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOperatingSystem = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kOperatingSystem = "linux";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kOperatingSystem = "freebsd";
#else
inline constexpr std::string_view kOperatingSystem = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchitecture = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArchitecture = "386";
#elif defined(__arm__)
inline constexpr std::string_view kArchitecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArchitecture = "riscv64";
#else
inline constexpr std::string_view kArchitecture = "unknown";
#endif

} // namespace kmr::platform::target
