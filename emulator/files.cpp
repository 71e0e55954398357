/*
 * Loads a whole file into a string, and replaces a file in one step by filling a randomly named
 * sibling and renaming it into place. Failures come back as values: an empty optional from a read,
 * a text naming the file from a write.
 */
#include "emulator/files.h"

#include "emulator/ids.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kmr::emulator {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // Copied from the stream buffer: through std::istreambuf_iterator, GCC's
  // optimiser warns of a null dereference that cannot happen. An empty file
  // leaves `contents` failed and empty, which is right.
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::move(contents).str();
}

std::expected<void, std::string>
writeFileAtomically(const std::filesystem::path& path,
                    std::string_view contents, bool privateFile) {
  auto temp = path;
  // Eight random hex digits keep two writers of one path apart, and staying in the same directory
  // keeps the rename within one file system.
  temp += ".tmp-" + randomHex(4);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return std::unexpected(temp.string() + ": " + std::strerror(errno));
    }
    // The mode is narrowed while the file is still empty, ahead of the first byte of content.
    if (privateFile) {
      std::error_code ignored;
      std::filesystem::permissions(temp,
                                   std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write,
                                   ignored);
    }
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing flushes the buffer, so an error that shows up only then is still caught before the
    // rename.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return std::unexpected(temp.string() + ": write failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(path.string() + ": " + ec.message());
  }
  return {};
}

} // namespace kmr::emulator
