// QVDaemon: the kernel support daemon.
//   QVDaemon [-d ...]

#include "Source/SSLDaemon/Daemon/Startup.h"

int main(int argc, char** argv) { return QvdStartup::ExitStatusFor(QvdStartup::QVDaemonMain(argc, argv)); }
