#include "cli/output.h"

#include "cli/tabwriter.h"
#include "platform/text/text.h"

namespace kmr::cli {

std::string shown(std::string_view value, bool terminal) {
  return terminal ? platform::text::escapeControls(value) : std::string(value);
}

platform::Status writeDeployments(std::ostream& out,
                                  const std::vector<client::Deployment>& list,
                                  bool terminal) {
  TabWriter table(out, {.minWidth = 0, .padding = 2});
  table.write("ID\tTARGET\tSTATUS\tURL\n");
  // On a terminal a tab or line feed in a value is shown escaped, so it can
  // neither move a cell nor start a row.
  for (const auto& d : list) {
    table.write(shown(d.ShortID, terminal) + '\t' + shown(d.Target, terminal) +
                '\t' + shown(d.Status, terminal) + '\t' +
                shown(d.URL, terminal) + '\n');
  }
  return table.flush();
}

std::string loginPrompt(std::string_view userCode,
                        std::string_view verificationURL, bool terminal) {
  return "Open " + shown(verificationURL, terminal) +
         "\nand confirm the code: " + shown(userCode, terminal) +
         "\n\nWaiting for approval...\n";
}

std::string errorLine(std::string_view message, bool terminal) {
  return "error: " + shown(message, terminal) + '\n';
}

} // namespace kmr::cli
