#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and writes for the data directory and the files a test
// script waits for.
namespace kmr::emulator {

// The contents of `path`, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Writes `contents` to a temporary file beside `path` and renames it over
// `path`, so a reader never sees a partial file. With `privateFile` the file
// is readable by its owner only. Fails with a readable reason.
std::expected<void, std::string>
writeFileAtomically(const std::filesystem::path& path,
                    std::string_view contents, bool privateFile = false);

} // namespace kmr::emulator
