#include "Platform/Tls/Error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace Platform::Tls {

Error PosixError(std::int64_t code, std::string description) {
  return Error{ErrorDomain::posix, code, std::move(description)};
}

Error TimedOutError() { return PosixError(kPosixTimedOut, "The operation timed out"); }

Error CancelledError() { return Error{ErrorDomain::url, kUrlCancelled, "cancelled"}; }

Error ErrorFromErrno(int linuxErrno, std::string_view context) {
  std::int64_t code = kPosixIoError;
  switch (linuxErrno) {
    case EPIPE:
      code = kPosixBrokenPipe;
      break;
    case ENETUNREACH:
      code = kPosixNetworkUnreachable;
      break;
    case ECONNABORTED:
      code = kPosixConnectionAborted;
      break;
    case ECONNRESET:
      code = kPosixConnectionReset;
      break;
    case ENOTCONN:
      code = kPosixNotConnected;
      break;
    case ETIMEDOUT:
      code = kPosixTimedOut;
      break;
    case ECONNREFUSED:
      code = kPosixConnectionRefused;
      break;
    case EHOSTUNREACH:
      code = kPosixHostUnreachable;
      break;
    default:
      break;
  }
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(linuxErrno);
  return PosixError(code, std::move(text));
}

const char* DomainName(ErrorDomain domain) {
  switch (domain) {
    case ErrorDomain::posix:
      return "POSIX";
    case ErrorDomain::network:
      return "network";
    case ErrorDomain::url:
      return "URL";
  }
  return "?";
}

std::string Describe(const Error& error) {
  return std::string(DomainName(error.domain)) + " " + std::to_string(error.code) + ": " + error.description;
}

}  // namespace Platform::Tls
