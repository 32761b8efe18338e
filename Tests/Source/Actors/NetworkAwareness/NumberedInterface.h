#pragma once
// The network awareness tests' interface of this machine: the first one with a digit in its name (the
// actor takes the interface's number from it), if any.

#include <net/if.h>

#include <optional>
#include <string>
#include <utility>

namespace NetworkAwarenessTest {

inline std::optional<std::pair<std::string, unsigned>> NumberedInterface() {
  std::optional<std::pair<std::string, unsigned>> found;
  struct if_nameindex* list = ::if_nameindex();
  for (struct if_nameindex* i = list; list != nullptr && i->if_index != 0; ++i) {
    const std::string name = i->if_name;
    if (!found && name.find_first_of("0123456789") != std::string::npos) found.emplace(name, i->if_index);
  }
  if (list != nullptr) ::if_freenameindex(list);
  return found;
}

}  // namespace NetworkAwarenessTest
