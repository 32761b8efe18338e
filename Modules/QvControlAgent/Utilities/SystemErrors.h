#pragma once
// Errors of the platform as the tool reports them: a POSIX-domain error (NSError::from gives one with the
// operation that failed and what it was doing), handled like any runtime error.

#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"
#include "Source/utils/NSError.h"

namespace QvControlAgent {

struct SystemError final : RuntimeError {
  NSError error;
  explicit SystemError(NSError nsError) : error(std::move(nsError)) {}
  // The error with its user information, e.g. Error Domain=NSPOSIXErrorDomain Code=2 "No such file or
  // directory" UserInfo={Detail=Creating temporary item, Function=temporaryItem(in:format:function:)}.
  std::string description() const override;
};

}  // namespace QvControlAgent
