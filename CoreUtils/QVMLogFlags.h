#pragma once
// Levels of the logging library. A message carries exactly one bit; masks are sets of bits and a
// message passes a mask when the two share a bit.

#include <cstdint>

using QVMLogFlagOptions = std::uint64_t;
using QVMLogLevel = std::uint64_t;

inline constexpr QVMLogFlagOptions QVMLogFlagError = 1;
inline constexpr QVMLogFlagOptions QVMLogFlagWarn = 2;
inline constexpr QVMLogFlagOptions QVMLogFlagInfo = 4;
inline constexpr QVMLogFlagOptions QVMLogFlagDebug = 8;

inline constexpr QVMLogLevel QVMLogLevelAll = ~QVMLogLevel{0};
