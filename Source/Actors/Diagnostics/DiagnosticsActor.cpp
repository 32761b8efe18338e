#include "Source/Actors/Diagnostics/DiagnosticsActor.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMCrashParser.h"
#include "CoreUtils/QVMLockWithin.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/Clock/Clock.h"

namespace {

std::string Decimal(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The file URL of a path: "file://" and the path, with every byte outside the unreserved characters
// and "/" percent-encoded.
std::string FileUrl(const std::string& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kDigits[c >> 4]);
      url.push_back(kDigits[c & 0xF]);
    }
  }
  return url;
}

}  // namespace

std::shared_ptr<DiagnosticsActor> DiagnosticsActor::initWithContext(void* context) {
  return initWithManager(context, std::make_shared<DiagnosticsManager>(SimpleStore::shared()),
                         [](std::uint64_t since) { return QVMCrashParser::listOfCrashesSince(since, true); });
}

std::shared_ptr<DiagnosticsActor> DiagnosticsActor::initWithManager(void* context,
                                                                    std::shared_ptr<DiagnosticsManager> manager,
                                                                    CrashLister lister) {
  if (manager == nullptr || !lister) return nullptr;
  return std::make_shared<DiagnosticsActor>(Key{}, context, std::move(manager), std::move(lister));
}

void DiagnosticsActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                    std::uint32_t) {
  if (event == nullptr) return;
  if (!event->eventClass().isSubclassOf(QVEventUserModeConfigurationLoadedMacV1::kClass)) {
    Log::error([&] { return "Received unexpected event: " + std::string(event->eventClass().name); });
    return;
  }
  handleUserModeConfigurationLoaded(bus);
}

void DiagnosticsActor::handleUserModeConfigurationLoaded(const std::shared_ptr<QVFEventBus>& bus) {
  // The bus thread waits for the store's lock within one bound from here, however many looks of other
  // bus threads queued their sets on the store before this one.
  const std::uint64_t lockDeadline = Platform::CurrentClock().DeadlineAfter(kQVMLockWait);
  const double since = manager_->previousCrashCheckTime();
  Log::debug([&] { return "Found last crash notification time of " + Decimal(since); });
  // The time of this look is taken before the listing: a report written while the listing runs is
  // modified after it, so the next look finds it (the stored time is not later than its date).
  const double checkTime = DiagnosticsManager::now();
  // The listing compares whole seconds ("modified later than"). Asking from the second before the one
  // `since` falls in also takes reports modified later in that same second, which would otherwise never
  // be offered; a report of that second may so be offered twice, but none is lost.
  const auto wholeSecond = static_cast<std::uint64_t>(since);
  const std::vector<QVMCrashInfo> crashes = lister_(wholeSecond > 0 ? wholeSecond - 1 : 0);
  for (const QVMCrashInfo& crash : crashes) {
    const std::size_t size = crash.crashlogData ? crash.crashlogData->size() : 0;
    if (size >= kMaximumCrashLogDataSize) {
      Log::info(
          [&] { return "Crash log data exceeds the maximum cloud message size. Skipping. FilePath=" + crash.fileURL; });
      continue;
    }
    if (!crash.isQuorvantine) {
      Log::info(
          [&] { return "Crash log does not contain a Quorvantine signature. Skipping. FilePath=" + crash.fileURL; });
      continue;
    }
    Log::info([&] { return "Sending crash log to the Cloud. File=" + FileUrl(crash.fileURL); });
    auto notification = QVEventCrashNotificationMacV4::initWithCrashDumpFilePath({
        .crashDumpFilePath = crash.fileURL,
        .crashDumpCompressedDataSize = QVUInt32Number::numberWithValue(static_cast<std::uint32_t>(size)),
        .crashDumpCompressedData = crash.crashlogData.value_or(std::vector<std::uint8_t>{}),
        .sHA256HashData = std::vector<std::uint8_t>(crash.backtraceChecksum.begin(), crash.backtraceChecksum.end()),
        .buildNumber = crash.sensorBuildNumber ? QVUInt32Number::numberWithValue(*crash.sensorBuildNumber) : nullptr,
        .universalFields = std::make_shared<QVUniversalFields>(),
    });
    if (notification == nullptr) {
      Log::error([&] { return "Failed to build the crash notification for " + crash.fileURL; });
      continue;
    }
    bus->throwEvent(notification);
  }
  manager_->setPreviousCrashCheckTime(checkTime, lockDeadline);
}
