// morvekd: the sensor daemon.
//   morvekd [--stand-in-unbuilt-classes]

#include <cstdio>
#include <cstdlib>

#include "Source/Morvekd/Entry/DaemonMain.h"

int main(int argc, char** argv) {
  Morvekd::DaemonOptions options;
  if (!Morvekd::ParseDaemonOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: morvekd [--stand-in-unbuilt-classes]\n");
    return 2;
  }
  std::exit(Morvekd::RunDaemon(options));
}
