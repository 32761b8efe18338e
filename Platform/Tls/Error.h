#pragma once
// Errors reported by TLS sessions and stream tasks. Each carries a domain and a code with the values
// the session code above compares against (the POSIX time-out is 60, name-resolution failures are the
// network domain's 1 and 2). Those are wire values of the protocol stack this layer mirrors, not Linux
// errno numbers: Linux errors are translated when they are reported, never passed through.

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform::Tls {

enum class ErrorDomain : std::uint8_t {
  posix,    // socket-level failures, codes below
  network,  // name resolution, codes below
  url,      // task-level outcomes: cancelled, TLS handshake failed, trust refused
};

// POSIX domain codes.
inline constexpr std::int64_t kPosixIoError = 5;
inline constexpr std::int64_t kPosixBrokenPipe = 32;
inline constexpr std::int64_t kPosixNetworkUnreachable = 51;
inline constexpr std::int64_t kPosixConnectionAborted = 53;
inline constexpr std::int64_t kPosixConnectionReset = 54;
inline constexpr std::int64_t kPosixNotConnected = 57;
inline constexpr std::int64_t kPosixTimedOut = 60;
inline constexpr std::int64_t kPosixConnectionRefused = 61;
inline constexpr std::int64_t kPosixHostUnreachable = 65;

// Network domain codes: the host name could not be resolved.
inline constexpr std::int64_t kNetworkHostNotFound = 1;
inline constexpr std::int64_t kNetworkHostLookupFailed = 2;

// URL domain codes.
inline constexpr std::int64_t kUrlCancelled = -999;
inline constexpr std::int64_t kUrlBadUrl = -1000;
inline constexpr std::int64_t kUrlSecureConnectionFailed = -1200;
inline constexpr std::int64_t kUrlServerCertificateUntrusted = -1202;

struct Error {
  ErrorDomain domain = ErrorDomain::posix;
  std::int64_t code = 0;
  std::string description;

  bool Is(ErrorDomain d, std::int64_t c) const { return domain == d && code == c; }
  // Equality is by domain and code; the description is for people.
  friend bool operator==(const Error& a, const Error& b) { return a.domain == b.domain && a.code == b.code; }
};

Error PosixError(std::int64_t code, std::string description);
Error TimedOutError();
Error CancelledError();

// Translates a Linux errno value into the POSIX domain's codes above (unknown values become kPosixIoError,
// with strerror's text kept in the description).
Error ErrorFromErrno(int linuxErrno, std::string_view context);

const char* DomainName(ErrorDomain domain);
// "domain code: description", for logs.
std::string Describe(const Error& error);

}  // namespace Platform::Tls
