/*
 * Supplies the system's registrations from three fixed paths, tried in array order until one can
 * be read.
 */
#include "platform/text/mime_types.h"

namespace kmr::platform::mime {

namespace {

constexpr std::string_view kSystemFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/httpd/conf/mime.types",
};

} // namespace

std::vector<Registration> systemRegistrations() {
  return readRegistrations(kSystemFiles);
}

} // namespace kmr::platform::mime
