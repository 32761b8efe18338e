#pragma once
// The operations the start-up's log records name: the daemon's own names for its steps, the same in
// every build, rather than the C++ signatures of the functions that carry them out.

namespace Morvekd::StartupOperations {

inline constexpr const char* kMain = "main()";
inline constexpr const char* kSetupConfigVM = "setupConfigVM(debugLevel:)";
inline constexpr const char* kUpdateGroupingTags = "updateGroupingTags()";
inline constexpr const char* kStartXPCService = "startXPCService()";

}  // namespace Morvekd::StartupOperations
