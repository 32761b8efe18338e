#include "Source/Actors/Diagnostics/DiagnosticsManager.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"

namespace {

std::string Decimal(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

bool IsMissingStore(const NSError& error) {
  return error.domain == NSCocoaErrorDomain && error.code == SimpleStore::kFileReadNoSuchFileError;
}

}  // namespace

double DiagnosticsManager::now() {
  const timespec wall = Platform::CurrentClock().WallTime();
  return static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
}

double DiagnosticsManager::previousCrashCheckTime() const {
  const double fallback = now() - kDefaultLookBackSeconds;
  std::expected<std::optional<double>, NSError> stored;
  simpleStore_->queue()->Sync([&] { stored = simpleStore_->getValue<double>(kStoreKey); });
  if (!stored && !IsMissingStore(stored.error())) {
    Log::error([&] { return "SimpleStore read error (" + stored.error().localizedDescription() + ")"; });
    return fallback;
  }
  if (!stored || !stored->has_value()) {
    Log::error("No previous crash log check time was found. Gathering all logs.");
    return fallback;
  }
  const double time = **stored;
  // Such a value has no whole second to start from: not a number, negative, or past the largest whole
  // second (2^64 - 1) the listing takes, where the conversion would be undefined.
  if (!std::isfinite(time) || time < 0 || time >= 18446744073709551616.0) {
    Log::error(
        [&] { return "The stored crash log check time " + Decimal(time) + " is not usable. Gathering all logs."; });
    return fallback;
  }
  return time;
}

void DiagnosticsManager::setPreviousCrashCheckTime(double time, std::uint64_t lockDeadline) const {
  std::expected<void, NSError> written;
  simpleStore_->queue()->Sync([&] {
    // What is left of the caller's bound once the sets queued before this one are done.
    const std::uint64_t now = Platform::CurrentClock().ContinuousTicks();
    written = simpleStore_->setValue(SimpleStore::Value(time), kStoreKey, lockDeadline > now ? lockDeadline - now : 0);
  });
  if (!written) Log::error([&] { return "SimpleStore write error (" + written.error().localizedDescription() + ")"; });
}
