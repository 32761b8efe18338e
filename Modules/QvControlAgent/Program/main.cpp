// morvekctl: the administrator's control tool of the sensor.
//   morvekctl [OPTIONS] COMMAND [ARGS...]

#include "Modules/QvControlAgent/Framework/ToolMain.h"

int main(int argc, char** argv) { QvControlAgent::toolMain(argc, argv); }
