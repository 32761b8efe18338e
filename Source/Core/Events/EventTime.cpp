#include "Source/Core/Events/EventTime.h"

#include <ctime>

#include "NtCompat/FileTime.h"
#include "Platform/Clock/Clock.h"

namespace Events {

std::uint64_t CurrentFileTime() {
  const timespec now = Platform::CurrentClock().WallTime();
  if (now.tv_sec < 0 || now.tv_nsec < 0) return 0;
  const auto microseconds = static_cast<std::uint32_t>(now.tv_nsec / 1000);
  return QvFileTimeFromPosix(static_cast<std::uint64_t>(now.tv_sec), microseconds * 1000);
}

}  // namespace Events
