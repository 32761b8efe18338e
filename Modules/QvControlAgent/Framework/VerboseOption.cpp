#include "Modules/QvControlAgent/Framework/VerboseOption.h"

#include "CoreUtils/QVMLogFlags.h"

namespace QvControlAgent {

Result<std::string> VerboseAction::run() {
  logger_->setLoggingLevel(QVMLogFlagError | QVMLogFlagWarn | QVMLogFlagInfo | QVMLogFlagDebug);
  return std::string("Verbose logging enabled");
}

}  // namespace QvControlAgent
