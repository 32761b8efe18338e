#pragma once
// System errors of the tool: errors of the POSIX domain with the errno value as their code, built with
// the operation that failed and what it was doing.

#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"
#include "Source/utils/NSError.h"

namespace QvControlAgent {

inline constexpr const char* kFunctionKey = "Function";
inline constexpr const char* kDetailKey = "Detail";

// The platform's failure reason for a POSIX error number; "errno=" and the number when it has none.
std::string errnoDescription(int errnum);

// An error of the platform, reported like any runtime error.
struct SystemError final : RuntimeError {
  NSError error;
  explicit SystemError(NSError nsError) : error(std::move(nsError)) {}
  // The error with its user information, e.g. Error Domain=NSPOSIXErrorDomain Code=2 "No such file or
  // directory" UserInfo={Detail=Creating temporary item, Function=temporaryItem(in:format:function:)}.
  std::string description() const override;
};

// A POSIX-domain error whose user information holds {"Function": function, "Detail": detail}.
NSError errorFrom(int errnum, std::string function, std::string detail);

}  // namespace QvControlAgent
