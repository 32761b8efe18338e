#include "Source/utils/Paths.h"

#include "Platform/Root/Root.h"

#include <filesystem>

namespace {

// The install directory joined with one component, mapped under the root. Mapped at each call, not
// cached, so a root prefix set by a test applies.
std::string InInstallDirectory(const char* component) {
  return Platform::SystemPath((std::filesystem::path(Paths::installationPath) / component).string());
}

}  // namespace

std::string Paths::usermodeSimpleStore() { return InInstallDirectory("simplestore.plist"); }

std::string Paths::registryBase() { return InInstallDirectory("registry.base"); }
