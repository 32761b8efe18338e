#include "Source/utils/SysctlHelper.h"

#include "Platform/Sysctl/Sysctl.h"

#include <cerrno>
#include <limits>

std::expected<std::vector<std::int8_t>, NSError> SysctlHelper::query(std::span<const std::int32_t> mib) {
  if (mib.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(NSError::posix(EINVAL));
  const auto count = static_cast<unsigned>(mib.size());
  std::size_t size = 0;
  if (Platform::Sysctl::ByMib(mib.data(), count, nullptr, &size) != 0) {
    return std::unexpected(NSError::posix(errno));
  }
  std::vector<std::int8_t> value(size, 0);
  std::size_t read = size;
  if (Platform::Sysctl::ByMib(mib.data(), count, value.data(), &read) != 0) {
    return std::unexpected(NSError::posix(errno));
  }
  // The value may have shrunk between the two calls: keep only what the read filled.
  value.resize(read);
  return value;
}
