#include "Modules/QvControlAgent/Utilities/TemporaryItem.h"

#include <cerrno>
#include <vector>

#include "Modules/QvControlAgent/Utilities/SystemErrors.h"

namespace QvControlAgent {

Result<std::string> temporaryItem(std::string_view directory, std::string_view format, char* (*function)(char*)) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += format;
  std::vector<char> writable(path.begin(), path.end());
  writable.push_back('\0');
  errno = 0;
  const char* made = function(writable.data());
  if (made == nullptr) {
    return failure(SystemError(NSError::from(errno, "temporaryItem(in:format:function:)", "Creating temporary item")));
  }
  return std::string(made);
}

}  // namespace QvControlAgent
