#pragma once
// The general error of the object layer: a domain, a code and user information. Typed errors that
// callers compare by domain and code convert to it.

#include <cstdint>
#include <map>
#include <string>

inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSFilePathErrorKey = "NSFilePath";
// User-information keys of the errors made by NSError::from.
inline constexpr const char* NSErrorFunctionKey = "Function";
inline constexpr const char* NSErrorDetailKey = "Detail";

struct NSError {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;

  // An OS / security status: its text under NSLocalizedDescriptionKey, "Undefined error" when the
  // status has none.
  static NSError status(std::int32_t status);
  // An errno value in the POSIX domain, without user information.
  static NSError posix(int errnum);
  // An errno value in the POSIX domain with the operation that failed and what it was doing as user
  // information {"Function": function, "Detail": detail}.
  static NSError from(int errnum, std::string function, std::string detail);
  // The system's failure reason for an errno value; "errno=" and the number when it has none.
  static std::string errnoDescription(int errnum);

  std::string localizedDescription() const;
  std::string description() const;
  bool operator==(const NSError&) const = default;
};
