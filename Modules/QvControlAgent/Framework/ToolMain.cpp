#include "Modules/QvControlAgent/Framework/ToolMain.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CoreUtils/QVMLogFlags.h"
#include "CoreUtils/QVMLogging.h"
#include "CoreUtils/QVMTTYLogger.h"
#include "Modules/QvControlAgent/Framework/Application.h"
#include "Modules/QvControlAgent/Framework/GlobalLogging.h"
#include "Modules/QvControlAgent/Framework/VerboseOption.h"
#include "Source/StorageManager/SimpleStore.h"

namespace QvControlAgent {

void toolMain(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    // The help screen needs the program's path.
    std::fputs("Failed to retrieve command line arguments\n", stderr);
    std::exit(1);
  }
  // A write past the file-size limit fails (EFBIG) like any other failed write, which every command
  // handles, instead of ending the tool wherever it is (between an update's unload and load, or in the
  // middle of a copy). The programs the tool runs get the default disposition back.
  std::signal(SIGXFSZ, SIG_IGN);
  setupGlobalLogging();
  // The store's own errors carry the tool's domain.
  SimpleStore::useControlToolErrorDomain(true);
  auto terminal = QVMTTYLogger::init();
  terminal->setLoggingLevel(QVMLogFlagError);
  QVMLogging::addLogger(terminal);

  Application application(argv[0]);
  std::vector<std::unique_ptr<Option>> options;
  options.push_back(std::make_unique<VerboseOption>(terminal));
  application.registerOptions(std::move(options));
  application.registerCommands(registeredCommands());
  application.run(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace QvControlAgent
