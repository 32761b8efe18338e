#include "Source/Morvekd/Program/Entry/DaemonLogging.h"

#include <cstdlib>
#include <string>

#include "CoreUtils/QVMDefaultLogFormatter.h"
#include "CoreUtils/QVMFileInfoFormatter.h"
#include "CoreUtils/QVMLogging.h"
#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "CoreUtils/QVMOSLogger.h"
#include "CoreUtils/QVMTTYLogger.h"
#include "Platform/UnifiedLog/UnifiedLog.h"

namespace Morvekd {
namespace {

std::optional<QVMLogLevel> ParseLevel(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (text.size() > 2) return std::nullopt;
    const QVMLogLevel value = std::stoull(std::string(text));
    if (value > 15) return std::nullopt;
    return value;
  }
  QVMLogLevel level = 0;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (name == "error") {
      level |= QVMLogFlagError;
    } else if (name == "warn") {
      level |= QVMLogFlagWarn;
    } else if (name == "info") {
      level |= QVMLogFlagInfo;
    } else if (name == "debug") {
      level |= QVMLogFlagDebug;
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return level;
}

}  // namespace

QVMLogLevel LoggingLevelSetting() {
  const char* text = std::getenv(kLogLevelVariable);
  if (text == nullptr) return kDefaultLogLevel;
  return ParseLevel(text).value_or(kDefaultLogLevel);
}

std::uint64_t ProfileLevelFor(QVMLogLevel level) { return level == QVMLogFlagError ? 1 : 3; }

void setupGlobalLogging(QVMLogLevel level) {
  QVMLogging::setLoggingLevel(level);
  if (const char* mirror = std::getenv(kLogTerminalVariable); mirror != nullptr && std::string_view(mirror) == "1") {
    QVMLogging::addLogger(QVMTTYLogger::init());
  }
  auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem(kLoggingSubsystem);
  const std::uint64_t profileLevel = ProfileLevelFor(level);
  profile->setObject(QVMOSLogLevel::initWithEnable(profileLevel, profileLevel), QVMOSLogConfigurationCategoryDefault);
  if (std::getenv("XCTestConfigurationFilePath") == nullptr) {
    auto written = profile->writeToDiskWithError();
    if (!written) {
      Platform::UnifiedLog::NSLog("Could not setup os_log profile: " + written.error().description);
      QVMLogging::addLogger(QVMOSLogger::init());
      return;
    }
  }
  auto logger = QVMOSLogger::initWithSubsystem(std::string(kLoggingSubsystem), std::string(kLoggingCategory));
  logger->setLogFormatter(QVMDefaultLogFormatter::initWithDebugInfoFormatter(std::make_shared<QVMFileInfoFormatter>()));
  QVMLogging::addLogger(logger);
}

}  // namespace Morvekd
