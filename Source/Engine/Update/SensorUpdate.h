#pragma once
// The handler of a finished sensor-update manifest: installs the downloaded package.

#include "NtCompat/Status.h"
#include "Source/Engine/Update/DownloadState.h"

#include <functional>
#include <string_view>

namespace Actors::Update {

// Base id of the completion event of a sensor package download.
inline constexpr std::uint16_t kPkgDownloadCompleteBaseId = 1247;

using PerformUpdateFn = std::function<NTSTATUS(std::string_view packageName)>;

// One update at a time (process-wide): a second caller meanwhile gets STATUS_TOO_LATE. The last entry
// whose completion event has base id 1247 names the package; none: STATUS_NOT_FOUND. The package is
// installed by `perform` (PerformUpdate when empty).
NTSTATUS SensorUpdateDownloaded(const DownloadState& state, const PerformUpdateFn& perform = {});

}  // namespace Actors::Update
