/*
 * Writes files into a temporary directory and deletes the whole tree on destruction. Cleanup
 * collects errors in an error_code, so a failed removal does not throw from the destructor.
 */
#include "testing/temp_dir.h"

#include <fstream>
#include <system_error>

namespace kmr::testing {

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable entries behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied,
           ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // permissions() follows symlinks, so changing one would alter its target, perhaps outside the
    // tree. A directory gains owner access before the iterator moves on into it.
    if (!it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative,
                                     std::string_view contents) const {
  auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  // Binary mode writes the bytes as given; the stream is flushed and closed on return.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return target;
}

} // namespace kmr::testing
