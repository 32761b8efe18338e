#pragma once
// What the configuration-loaded actor reads of the host besides the hardware information: the boot
// arguments, the OS version file and the directory-service domain. Each reader takes its source as an
// argument so tests can point it at fixtures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/Status.h"

namespace Actors::HostInformation {

// The kernel's command line, the stand-in for the firmware's boot arguments: the file's text without
// its trailing newline; an empty text (and success) when the file is missing.
inline constexpr const char* kBootArgsFile = "/proc/cmdline";
NTSTATUS GetBootArgs(const std::string& file, std::string* bootArgs);

// The OS version file under the product root.
inline constexpr const char* kOsVersionFile = "/System/Library/CoreServices/SystemVersion.plist";
inline constexpr std::uint64_t kOsVersionBufferLimit = 2048;
// Reads the file whole into `data` when its size plus one fits the 2048-byte buffer
// (STATUS_FILE_INVALID otherwise) and it is a property list libplist can parse (STATUS_FILE_INVALID
// otherwise); STATUS_OBJECT_NAME_NOT_FOUND when it cannot be opened.
NTSTATUS LoadOsVersionFileIntoBuffer(const std::string& path, std::vector<std::uint8_t>* data);

// Major and minor version: the first two dot-separated numbers of a kernel release text ("6.1.0-18"
// gives 6 and 1; a missing number is 0).
void ParseRelease(const std::string& release, std::uint32_t* major, std::uint32_t* minor);

// The directory-service domain, from the first configuration file (in name order) of the Active
// Directory configuration folder under the product root.
inline constexpr const char* kActiveDirectoryFolder =
    "/Library/Preferences/OpenDirectory/Configurations/Active Directory";
struct DomainInfo {
  std::string machineDomain;   // "node name" without a leading "/Active Directory/"
  std::string machineAccount;  // "trustaccount", when the trust domain and domain are present
  std::string trustDomain;     // module options / ActiveDirectory / "trust domain"
  std::string domain;          // module options / ActiveDirectory / "domain"
};
// Only a regular file of at most this many bytes is read as the configuration.
inline constexpr std::uint64_t kDomainConfigurationLimit = 1 << 20;
DomainInfo GetDomainInfo(const std::string& folder);

}  // namespace Actors::HostInformation
