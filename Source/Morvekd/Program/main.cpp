// morvekd: the sensor daemon. It takes no arguments.

#include <cstdio>
#include <cstdlib>

#include "Source/Morvekd/Program/Entry/DaemonMain.h"

int main(int argc, char** /*argv*/) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: morvekd\n");
    return 2;
  }
  std::exit(Morvekd::RunDaemon());
}
