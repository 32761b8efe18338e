#include "Modules/QvControlAgent/Framework/GlobalLogging.h"

#include "CoreUtils/QVMLogFlags.h"
#include "CoreUtils/QVMLogging.h"
#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "CoreUtils/QVMOSLogger.h"
#include "Platform/UnifiedLog/UnifiedLog.h"

namespace QvControlAgent {

void setupGlobalLogging() {
  QVMLogging::setLoggingLevel(QVMLogFlagError | QVMLogFlagWarn | QVMLogFlagInfo | QVMLogFlagDebug);
  constexpr std::uint64_t kDebug = 3;
  auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem(kLoggingSubsystem);
  profile->setObject(QVMOSLogLevel::initWithEnable(kDebug, kDebug), QVMOSLogConfigurationCategoryDefault);
  if (auto written = profile->writeToDiskWithError(); !written) {
    Platform::UnifiedLog::NSLog("Could not setup os_log profile: " + written.error().description);
    QVMLogging::addLogger(QVMOSLogger::init());
    return;
  }
  QVMLogging::addLogger(QVMOSLogger::initWithSubsystem(kLoggingSubsystem, kLoggingCategory));
}

}  // namespace QvControlAgent
