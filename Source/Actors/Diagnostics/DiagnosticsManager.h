#pragma once
// Keeps the time of the last look for crash reports in the simple store, under
// "lastCheckForCrashLogs", as seconds since 1970 (a double). Without a usable stored time the look
// covers the last 48 hours.

#include <cstdint>
#include <memory>

#include "Source/StorageManager/SimpleStore.h"

class DiagnosticsManager {
 public:
  static constexpr const char* kStoreKey = "lastCheckForCrashLogs";
  static constexpr double kDefaultLookBackSeconds = 172800;

  explicit DiagnosticsManager(std::shared_ptr<SimpleStore> simpleStore) : simpleStore_(std::move(simpleStore)) {}

  // The stored time, or now - 48 hours when the store has none, cannot be read, or holds a value that
  // is not a finite number of at least 0.
  double previousCrashCheckTime() const;
  // Stores `time`, waiting for another writer's lock of the store until `lockDeadline` (continuous
  // ticks of the current clock) at most; a failure is logged and the old time stays.
  void setPreviousCrashCheckTime(double time, std::uint64_t lockDeadline) const;

  // The wall clock of the current clock, as seconds since 1970 with fraction.
  static double now();

 private:
  std::shared_ptr<SimpleStore> simpleStore_;
};
