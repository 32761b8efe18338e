#pragma once
// Installing a downloaded sensor package: the control tool's "apply-update" with the package number.

#include "NtCompat/Status.h"

#include <functional>
#include <string>
#include <string_view>

namespace Actors::Update {

inline constexpr const char* kControlToolPath = "/Library/QV/morvekctl";
inline constexpr int kApplyUpdateAttempts = 3;
inline constexpr std::size_t kMaxPackageNumberLength = 69;

// The package number of a package file name: the text between its first 3 and its last 7 characters.
// Fewer than 11 characters, a number part that is empty, longer than 69 characters, holds anything
// but the digits 0-9, or is zero: STATUS_INVALID_PARAMETER. The number is given as written.
NTSTATUS PackageNumberFromName(std::string_view packageName, std::string* number);

// Runs "/Library/QV/morvekctl apply-update <number>" (up to 3 attempts, exit code 0 expected, one
// second apart; exit code 27 ends them with STATUS_ACCESS_DENIED). Each attempt is waited for to its
// end however long the install takes, so no attempt starts while another still runs. `stopped` is
// asked before each attempt: once it answers true no further attempt starts and the result is
// STATUS_TOO_LATE.
NTSTATUS PerformUpdate(std::string_view packageName, const std::function<bool()>& stopped = {});

}  // namespace Actors::Update
