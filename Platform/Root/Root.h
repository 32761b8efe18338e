#pragma once
// Every absolute system path the programs read, write or run goes through SystemPath, which places it
// under the root prefix: QV_ROOT from the environment, or "/" when unset. Tests and the demo run the
// whole system under a temporary root this way.

#include <string>
#include <string_view>

namespace Platform {

// The current root prefix, without a trailing slash except for "/" itself.
std::string RootPrefix();

// Replaces the root prefix (tests); an empty prefix means "/".
void SetRootPrefix(std::string_view prefix);

// `absolutePath` under the root prefix. A path that is not absolute is returned unchanged.
std::string SystemPath(std::string_view absolutePath);

}  // namespace Platform
