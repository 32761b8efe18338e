#pragma once
// The format engine of the logging library: printf-style formats with the standard conversions plus
// the library's own letters (%w status, %r errno, %k kernel return, %m OS status, %b boolean,
// %n socket address, %@ object, %H hex dump). The letters m and n lose their standard meaning;
// %n in particular never writes to memory.

#include "CoreUtils/QVMLogArgument.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Expands `format` with `arguments`. Never fails: a missing argument prints "(missing)", an argument
// of a kind the conversion cannot take prints "(invalid)", and an unknown conversion is copied as is.
std::string QVMFormatLogMessage(std::string_view format, std::span<const QVMLogArgument> arguments);

template <class... Args>
std::string QVMFormat(std::string_view format, const Args&... args) {
  const std::array<QVMLogArgument, sizeof...(Args)> captured{QVMLogArgument::From(args)...};
  return QVMFormatLogMessage(format, captured);
}

// Socket address families as the records that %n prints carry them (BSD layout: length byte, family
// byte, port, address). IPv6 is 30 on the platform that defines the records and 10 on Linux; both
// are accepted.
inline constexpr std::uint8_t kQVMSockAddrFamilyInet = 2;
inline constexpr std::uint8_t kQVMSockAddrFamilyInet6 = 30;
inline constexpr std::uint8_t kQVMSockAddrFamilyInet6Linux = 10;
