#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The system's own registrations of content types by file extension.
//
// On Windows these are the class registry's "Content Type" values of the
// keys HKEY_CLASSES_ROOT\.ext. On Linux and the other Unix systems they are
// the mime.types files: lines "type ext1 ext2 ...", "#" starting a comment.
// We read the first of these files that can be read, and only that one:
//   /etc/mime.types             the system-wide list (Debian's media-types,
//                               Fedora's mailcap, Arch, Alpine)
//   /etc/apache2/mime.types     the web server's copy, where the system list
//   /etc/httpd/conf/mime.types  is absent (macOS, some minimal images)
// Per-user registrations are not read: a deployment's content types should
// not depend on who runs the deploy. The registrations come as the system
// holds them; which of them a deploy accepts is manifest::acceptedType's
// decision.
namespace kmr::platform::mime {

struct Registration {
  std::string extension; // with its leading dot, as registered
  std::string type;      // as registered
};

// The registrations of one mime.types text, in the order of its lines and
// fields. An extension registered twice appears twice; the later one is
// meant to win.
std::vector<Registration> parseMimeTypes(std::string_view text);

// The registrations of the first file of `files` that can be read; none when
// no file can be read.
std::vector<Registration>
readRegistrations(std::span<const std::string_view> files);

// The system's registrations: the class registry on Windows,
// readRegistrations() of the files above elsewhere.
std::vector<Registration> systemRegistrations();

} // namespace kmr::platform::mime
