// kelmora-emulator: prints its base URL on one line, serves until SIGINT or
// SIGTERM, then stops cleanly with status 0.
#include "emulator/emulator.h"
#include "emulator/files.h"
#include "emulator/options.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>

using namespace kmr::emulator;

int main(int argc, char** argv) {
  auto line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line) {
    std::cerr << "kelmora-emulator: " << line.error() << "\n\n" << usage();
    return 2;
  }
  if (line->help) {
    std::cout << usage();
    return 0;
  }
  const Options& options = line->options;

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Emulator emulator(options);
  if (auto started = emulator.Start(); !started) {
    std::cerr << "kelmora-emulator: " << started.error() << "\n";
    return 1;
  }
  // The CA file first: a script that sees the URL may connect at once.
  if (options.tls) {
    if (auto written = writeFileAtomically(options.caFile, emulator.CaPem());
        !written) {
      std::cerr << "kelmora-emulator: " << written.error() << "\n";
      return 1;
    }
  }
  if (!options.urlFile.empty()) {
    if (auto written =
            writeFileAtomically(options.urlFile, emulator.BaseUrl() + "\n");
        !written) {
      std::cerr << "kelmora-emulator: " << written.error() << "\n";
      return 1;
    }
  }
  std::cout << emulator.BaseUrl() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  emulator.Stop();
  return 0;
}
