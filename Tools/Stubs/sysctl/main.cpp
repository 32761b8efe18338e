// qvsysctl: the sysctl stand-in. Installed (copied) as /usr/sbin/sysctl under a root, it prints each
// value of the kernel's tree whose name is an argument or lies below one, as "name: value" lines, read
// through Platform/Sysctl (so from the kernel simulator serving that root). A value of NUL-terminated
// printable text prints as that text, any other as "0x" and its bytes in hexadecimal. An argument with
// no value present under it (no simulator serves the root) makes the exit status 1, silently, so the
// caller's standard error stays its own. Every call's arguments are appended as a line of
// <root>/var/qvstubs/sysctl/calls. The root is found as Tools/Stubs/InstalledRoot.h says.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/KernelSim/SensorSysctls.h"
#include "Platform/Root/Root.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Tools/Stubs/InstalledRoot.h"

namespace {

using Platform::KernelSim::SensorSysctls;

// The names the simulated kernel serves, in the order they print.
constexpr const char* kNames[] = {SensorSysctls::kConfigName, SensorSysctls::kInstallGuardName};

std::optional<Platform::Sysctl::Bytes> Read(const char* name) {
  std::size_t size = 0;
  if (Platform::Sysctl::ByName(name, nullptr, &size) != 0) return std::nullopt;
  Platform::Sysctl::Bytes value(size);
  if (Platform::Sysctl::ByName(name, value.data(), &size) != 0) return std::nullopt;
  value.resize(size);
  return value;
}

std::string Printed(const Platform::Sysctl::Bytes& value) {
  bool text = !value.empty() && value.back() == 0;
  for (std::size_t i = 0; text && i + 1 < value.size(); ++i) text = value[i] >= 0x20 && value[i] < 0x7f;
  if (text) return std::string(value.begin(), value.end() - 1);
  std::string hex = "0x";
  for (std::uint8_t byte : value) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

bool Under(std::string_view name, std::string_view argument) {
  return name == argument ||
         (name.starts_with(argument) && name.size() > argument.size() && name[argument.size()] == '.');
}

}  // namespace

int main(int argc, char** argv) {
  Stubs::UseInstalledRoot({"/usr/sbin/sysctl"});
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string state = Platform::SystemPath("/var/qvstubs/sysctl");
  std::error_code ignored;
  std::filesystem::create_directories(state, ignored);
  std::string line;
  for (const auto& argument : arguments) line += (line.empty() ? "" : " ") + argument;
  std::ofstream(state + "/calls", std::ios::app) << line << '\n';

  int status = 0;
  for (const auto& argument : arguments) {
    bool found = false;
    for (const char* name : kNames) {
      if (!Under(name, argument)) continue;
      const auto value = Read(name);
      if (!value) continue;
      found = true;
      std::printf("%s: %s\n", name, Printed(*value).c_str());
    }
    if (!found) status = 1;
  }
  return status;
}
