#include "Modules/QvControlAgent/InstallGuard/Sysctl.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Sysctl/Sysctl.h"

namespace QvControlAgent {

Result<std::string> Sysctl::get() const {
  std::size_t size = 0;
  if (Platform::Sysctl::ByName(name.c_str(), nullptr, &size) != 0) return failure(SystemError(NSError::posix(errno)));
  std::vector<char> buffer(size, '\0');
  if (Platform::Sysctl::ByName(name.c_str(), buffer.data(), &size) != 0) {
    return failure(SystemError(NSError::posix(errno)));
  }
  // The value may have shrunk between the two calls: only the bytes copied count.
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(size, buffer.size()));
  return std::string(buffer.begin(), std::find(buffer.begin(), end, '\0'));
}

Result<void> Sysctl::set(std::span<const std::uint8_t> value) const {
  if (Platform::Sysctl::ByName(name.c_str(), nullptr, nullptr, value.data(), value.size()) != 0) {
    return failure(SystemError(NSError::posix(errno)));
  }
  return {};
}

}  // namespace QvControlAgent
