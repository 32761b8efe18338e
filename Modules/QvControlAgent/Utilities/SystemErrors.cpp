#include "Modules/QvControlAgent/Utilities/SystemErrors.h"

namespace QvControlAgent {

std::string SystemError::description() const {
  std::string info;
  for (const auto& [key, value] : error.userInfo) {
    if (key == NSLocalizedDescriptionKey) continue;
    info += (info.empty() ? "" : ", ") + key + "=" + value;
  }
  return info.empty() ? error.description() : error.description() + " UserInfo={" + info + "}";
}

}  // namespace QvControlAgent
