#pragma once

#include "client/projects.h"
#include "platform/base/error.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// What the commands print around values from outside kmr: the service's
// replies, the link file, file names. When the stream written to is a
// terminal (`terminal`), control characters in those values are shown
// escaped (platform::text::escapeControls), so no value can clear the
// screen, set the window title, write the clipboard, ring the bell or forge
// a line of its own; otherwise every byte is written as received.
namespace kmr::cli {

// `value` as it may be written: escaped when `terminal`, else unchanged.
std::string shown(std::string_view value, bool terminal);

// The table of `ls`: the header "ID\tTARGET\tSTATUS\tURL", then each
// deployment's short id, target, status and URL, aligned in columns and
// written to `out`. Fails when `out` reports a write error.
platform::Status writeDeployments(std::ostream& out,
                                  const std::vector<client::Deployment>& list,
                                  bool terminal);

// The sign-in prompt: "Open <address>\nand confirm the code: <code>\n\n
// Waiting for approval...\n".
std::string loginPrompt(std::string_view userCode,
                        std::string_view verificationURL, bool terminal);

// The line of a failed command: "error: ", `message` and a line feed.
std::string errorLine(std::string_view message, bool terminal);

} // namespace kmr::cli
