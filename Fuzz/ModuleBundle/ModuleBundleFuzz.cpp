// A module bundle unpacked under a temporary root: every size, offset and record is checked before it
// is used, and nothing is written outside /Library/QV/kexts.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Root/Root.h"
#include "Source/SSLDaemon/Kext/KextHandler.h"

namespace {

namespace fs = std::filesystem;

const std::string& Root() {
  static const std::string root = [] {
    std::string pattern = (fs::temp_directory_path() / "qv-bundle-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Platform::SetRootPrefix(pattern);
    fs::create_directories(pattern + "/Library/QV");
    QVMLogging::setLoggingLevel(0);
    return pattern;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = Root();
  {
    std::ofstream out(root + "/Library/QV/Fuzz.module", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::string> directories;
  KextHandler::UnpackModuleFile("/Library/QV/Fuzz.module", &directories);
  // Each folder lies inside kexts: no component of its path steps up or stays put (a name such as
  // "id..kext" only holds two dots and is fine).
  for (const std::string& directory : directories) {
    if (directory.rfind("/Library/QV/kexts/", 0) != 0) std::abort();
    for (const auto& component : fs::path(directory)) {
      if (component == ".." || component == ".") std::abort();
    }
  }
  // Only the bundle and the kexts folder may exist under /Library/QV, and nothing beside /Library.
  for (const auto& entry : fs::directory_iterator(root + "/Library/QV")) {
    const std::string name = entry.path().filename().string();
    if (name != "Fuzz.module" && name != "kexts") std::abort();
  }
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename() != "Library") std::abort();
  }
  std::error_code ignored;
  fs::remove_all(root + "/Library/QV/kexts", ignored);
  return 0;
}
