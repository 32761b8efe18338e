#include "Source/Core/Files/StatmountAnswer.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace Files {
namespace {

// The head of struct statmount, as far as it is read here.
struct MountStatus {
  std::uint32_t size;  // of what the kernel wrote, strings included
  std::uint32_t options;
  std::uint64_t mask;  // what it wrote
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint64_t magic;
  std::uint32_t flags;
  std::uint32_t type;  // offset of the type's string
  std::uint64_t mountId;
};
static_assert(offsetof(MountStatus, mask) == 8 && offsetof(MountStatus, type) == 36 &&
              offsetof(MountStatus, mountId) == 40 && sizeof(MountStatus) <= kStatmountFixedBytes);

}  // namespace

std::expected<std::string, int> TypeInStatmountAnswer(std::span<const unsigned char> answer, std::uint64_t uniqueId) {
  if (answer.size() < kStatmountFixedBytes) return std::unexpected(EAGAIN);
  MountStatus status;
  std::memcpy(&status, answer.data(), sizeof status);
  constexpr std::uint64_t kAsked = kStatmountMountBasic | kStatmountType;
  if (status.size < kStatmountFixedBytes || status.size > answer.size() || (status.mask & kAsked) != kAsked ||
      status.mountId != uniqueId) {
    return std::unexpected(EAGAIN);
  }
  const std::string_view strings(reinterpret_cast<const char*>(answer.data()) + kStatmountFixedBytes,
                                 status.size - kStatmountFixedBytes);
  if (status.type >= strings.size()) return std::unexpected(EAGAIN);
  const std::string_view rest = strings.substr(status.type);
  const std::size_t length = rest.find('\0');
  // Empty, or no end within what was written.
  if (length == 0 || length == std::string_view::npos) return std::unexpected(EAGAIN);
  return std::string(rest.substr(0, length));
}

}  // namespace Files
