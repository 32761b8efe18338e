#include "Source/Engine/ConfigurationLoaded/HostInformation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CoreUtils/QVMPlist.h"

namespace Actors::HostInformation {
namespace {

constexpr std::string_view kNodePrefix = "/Active Directory/";

std::optional<std::string> StringOf(plist_t dict, const char* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  return QVMPlistString(plist_dict_get_item(dict, key));
}

// Opens `path` for reading; a FIFO is opened without waiting for a writer. -1 on failure.
int OpenWithoutWaiting(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads a directory-service configuration whole. Only a regular file of at most
// kDomainConfigurationLimit bytes is read: the folder's first entry might be a FIFO, whose open would
// wait for a writer, or a link to a device that never ends.
bool ReadConfigurationFile(const std::filesystem::path& path, std::vector<unsigned char>* bytes) {
  const int fd = OpenWithoutWaiting(path.c_str());
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= kDomainConfigurationLimit;
  if (ok) {
    // One byte past the limit, so a file grown since fstat is seen and refused.
    bytes->resize(static_cast<std::size_t>(kDomainConfigurationLimit) + 1);
    std::size_t have = 0;
    while (have < bytes->size()) {
      const ssize_t got = ::read(fd, bytes->data() + have, bytes->size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    ok = ok && have <= kDomainConfigurationLimit;
    bytes->resize(ok ? have : 0);
  }
  close(fd);
  return ok;
}

}  // namespace

NTSTATUS GetBootArgs(const std::string& file, std::string* bootArgs) {
  bootArgs->clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) return STATUS_SUCCESS;  // no boot arguments
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return STATUS_UNSUCCESSFUL;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  *bootArgs = std::move(text);
  return STATUS_SUCCESS;
}

NTSTATUS LoadOsVersionFileIntoBuffer(const std::string& path, std::vector<std::uint8_t>* data) {
  data->clear();
  const int fd = OpenWithoutWaiting(path.c_str());
  if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  struct stat info {};
  NTSTATUS status = STATUS_SUCCESS;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status = STATUS_FILE_INVALID;
  } else if (static_cast<std::uint64_t>(info.st_size) + 1 > kOsVersionBufferLimit) {
    status = STATUS_FILE_INVALID;
  } else {
    // Read until the end of the file, but never past the buffer.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(info.st_size) + 1, 0);
    std::size_t have = 0;
    while (have + 1 < buffer.size()) {
      const ssize_t got = read(fd, buffer.data() + have, buffer.size() - 1 - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    if (NT_SUCCESS(status)) {
      buffer.resize(have);
      if (QVMPlistParse(buffer) == nullptr) {
        status = STATUS_FILE_INVALID;
      } else {
        *data = std::move(buffer);
      }
    }
  }
  close(fd);
  return status;
}

void ParseRelease(const std::string& release, std::uint32_t* major, std::uint32_t* minor) {
  std::uint32_t numbers[2] = {0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 2 && at < release.size(); ++i) {
    std::uint64_t value = 0;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(release[at] - '0'), 0xFFFFFFFF);
      ++at;
    }
    numbers[i] = static_cast<std::uint32_t>(value);
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  *major = numbers[0];
  *minor = numbers[1];
}

DomainInfo GetDomainInfo(const std::string& folder) {
  DomainInfo info;
  std::error_code error;
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) entries.push_back(entry.path());
  if (error || entries.empty()) return info;
  std::sort(entries.begin(), entries.end());

  std::vector<unsigned char> bytes;
  if (!ReadConfigurationFile(entries.front(), &bytes)) return info;
  const QVMPlistNode root = QVMPlistParse(bytes);
  const auto nodeName = StringOf(static_cast<plist_t>(root.get()), "node name");
  if (!nodeName) return info;
  info.machineDomain = nodeName->starts_with(kNodePrefix) ? nodeName->substr(kNodePrefix.size()) : *nodeName;

  plist_t options = plist_dict_get_item(static_cast<plist_t>(root.get()), "module options");
  plist_t activeDirectory = options != nullptr && plist_get_node_type(options) == PLIST_DICT
                                ? plist_dict_get_item(options, "ActiveDirectory")
                                : nullptr;
  const auto trustDomain = StringOf(activeDirectory, "trust domain");
  if (!trustDomain) return info;
  info.trustDomain = *trustDomain;
  const auto domain = StringOf(activeDirectory, "domain");
  if (!domain) return info;
  info.domain = *domain;
  info.machineAccount = StringOf(static_cast<plist_t>(root.get()), "trustaccount").value_or("");
  return info;
}

}  // namespace Actors::HostInformation
