#include "Modules/QvControlAgent/Utilities/TemporaryItem.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <random>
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

char* makeTemporaryDirectory(char* pathTemplate) {
  constexpr std::size_t kReplacedByLibrary = 6;
  static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::size_t length = std::strlen(pathTemplate);
  std::size_t run = 0;
  while (run < length && pathTemplate[length - 1 - run] == 'X') ++run;
  if (run > kReplacedByLibrary) {
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kCharacters - 2);
    for (std::size_t i = length - run; i < length - kReplacedByLibrary; ++i) pathTemplate[i] = kCharacters[pick(random)];
  }
  return ::mkdtemp(pathTemplate);
}

}  // namespace QvControlAgent
