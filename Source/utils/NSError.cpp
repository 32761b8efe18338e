#include "Source/utils/NSError.h"

#include "CoreUtils/QVMErrorTexts.h"

NSError NSError::status(std::int32_t status) {
  NSError error{NSOSStatusErrorDomain, status, {}};
  error.userInfo[NSLocalizedDescriptionKey] = QVMOSStatusText(status).value_or("Undefined error");
  return error;
}

NSError NSError::posix(int errnum) { return NSError{NSPOSIXErrorDomain, errnum, {}}; }

NSError NSError::from(int errnum, std::string function, std::string detail) {
  NSError error = posix(errnum);
  error.userInfo[NSErrorFunctionKey] = std::move(function);
  error.userInfo[NSErrorDetailKey] = std::move(detail);
  return error;
}

std::string NSError::errnoDescription(int errnum) {
  // The text source answers none for a number without a text, where strerror makes up "Unknown error N".
  return QVMErrnoText(errnum).value_or("errno=" + std::to_string(errnum));
}

std::string NSError::localizedDescription() const {
  if (auto found = userInfo.find(NSLocalizedDescriptionKey); found != userInfo.end()) return found->second;
  if (domain == NSPOSIXErrorDomain) {
    if (auto text = QVMErrnoText(static_cast<int>(code))) return *text;
  }
  return "The operation could not be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string NSError::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
}
