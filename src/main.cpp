/*
 * Passes the platform's version of the command line to the command runner, whose result becomes
 * the exit status.
 */
#include "cli/frame.h"
#include "platform/system/os.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  kmr::platform::os::loadSystemLibrariesOnly();
  std::vector<std::string> words = kmr::platform::os::commandLine(argc, argv);
  std::vector<char*> pointers;
  for (std::string& word : words) {
    // These point into `words`, which must stay unchanged until run() returns.
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return kmr::cli::run(static_cast<int>(words.size()), pointers.data());
}
