#include "Modules/QvControlAgent/Utilities/SystemErrors.h"

#include "CoreUtils/QVMErrorTexts.h"

namespace QvControlAgent {

std::string errnoDescription(int errnum) {
  // The library's text source answers none for a number without a text (where strerror would make up
  // "Unknown error N").
  return QVMErrnoText(errnum).value_or("errno=" + std::to_string(errnum));
}

NSError errorFrom(int errnum, std::string function, std::string detail) {
  NSError error = NSError::posix(errnum);
  error.userInfo[NSLocalizedDescriptionKey] = errnoDescription(errnum);
  error.userInfo[kFunctionKey] = std::move(function);
  error.userInfo[kDetailKey] = std::move(detail);
  return error;
}

std::string SystemError::description() const {
  std::string text = error.description();
  std::string info;
  for (const auto& [key, value] : error.userInfo) {
    if (key == NSLocalizedDescriptionKey) continue;
    info += (info.empty() ? "" : ", ") + key + "=" + value;
  }
  if (!info.empty()) text += " UserInfo={" + info + "}";
  return text;
}

}  // namespace QvControlAgent
