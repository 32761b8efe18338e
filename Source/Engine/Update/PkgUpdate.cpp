#include "Source/Engine/Update/PkgUpdate.h"

#include "Source/Core/Files/Execute.h"

#include <algorithm>

namespace Actors::Update {

NTSTATUS PackageNumberFromName(std::string_view packageName, std::string* number) {
  constexpr std::size_t kPrefix = 3;
  constexpr std::size_t kSuffix = 7;
  if (packageName.size() < kPrefix + 1 + kSuffix) return STATUS_INVALID_PARAMETER;
  std::string_view digits = packageName.substr(kPrefix, packageName.size() - kPrefix - kSuffix);
  if (digits.size() > kMaxPackageNumberLength) return STATUS_INVALID_PARAMETER;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return STATUS_INVALID_PARAMETER;
  }
  if (digits.find_first_not_of('0') == std::string_view::npos) return STATUS_INVALID_PARAMETER;  // zero
  // Passed as written: the control tool joins it verbatim into the package's file names, so
  // "Pkg007.module" must be asked for as 007, not 7.
  *number = std::string(digits);
  return STATUS_SUCCESS;
}

NTSTATUS PerformUpdate(std::string_view packageName, const std::function<bool()>& stopped) {
  std::string number;
  NTSTATUS status = PackageNumberFromName(packageName, &number);
  if (!NT_SUCCESS(status)) return status;
  const char* const argv[] = {kControlToolPath, "apply-update", number.c_str(), nullptr};
  // One attempt at a time, so that a stop between them starts no other.
  for (int attempt = 1; attempt <= kApplyUpdateAttempts; ++attempt) {
    if (stopped && stopped()) return STATUS_TOO_LATE;
    // No time limit: the tool unloads the sensor, installs and loads it again, and an install ended
    // half-way would leave the sensor unloaded with a second run started on top of the first.
    status = Execute(1, 0, argv, Platform::kForever);
    if (NT_SUCCESS(status) || status == STATUS_ACCESS_DENIED) return status;
    if (attempt < kApplyUpdateAttempts) Platform::CurrentClock().SleepFor(Platform::TicksFromSeconds(1));
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace Actors::Update
