#pragma once
// The root a stand-in program serves: QV_ROOT when set, else the folder it is installed under (its own
// path without the place it was copied to), so that programs started with the caller's environment
// find the same state as the test that installed it.

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "Platform/Root/Root.h"

namespace Stubs {

inline void UseInstalledRoot(std::initializer_list<std::string_view> places) {
  if (std::getenv("QV_ROOT") != nullptr) return;
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return;
  self.resize(static_cast<std::size_t>(length));
  for (std::string_view place : places) {
    if (self.size() > place.size() && std::string_view(self).ends_with(place)) {
      Platform::SetRootPrefix(std::string_view(self).substr(0, self.size() - place.size()));
      return;
    }
  }
}

}  // namespace Stubs
