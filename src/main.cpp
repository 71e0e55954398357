#include "cli/frame.h"

int main(int argc, char** argv) { return kmr::cli::run(argc, argv); }
