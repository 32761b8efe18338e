#include "Source/Morvekd/Program/Entry/ConfigurationIdentity.h"

#include <string>

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMSanitizerUtils.h"
#include "Source/Core/Configuration/QVAgentConfiguration.h"
#include "Source/Morvekd/Program/Entry/StartupOperations.h"

namespace Morvekd {

using StartupOperations::kMain;

void logConfigurationIdentity() {
  const QVAgentConfiguration& configuration = QVAgentConfiguration::shared();
  Log::info("Bootstrapping morvekd", kMain);
  Log::info("Config Version: " + std::to_string(configuration.version()), kMain);
  Log::info("Config Base ID: " + std::to_string(configuration.baseID()), kMain);
  Log::info("Config Build ID: " + std::to_string(configuration.buildID()), kMain);
  Log::info("Config Platform ID: " + std::to_string(configuration.platformID()), kMain);
}

void logSanitizers() {
  if (QVMSanitizerUtils::addressSanitizerIsEnabled()) Log::info("Address Sanitizer has been enabled!", kMain);
  if (QVMSanitizerUtils::threadSanitizerIsEnabled()) Log::info("Thread Sanitizer has been enabled!", kMain);
  if (QVMSanitizerUtils::undefinedBehaviorSanitizerIsEnabled()) {
    Log::info("Undefined Behavior Sanitizer has been enabled!", kMain);
  }
}

}  // namespace Morvekd
