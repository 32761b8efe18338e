#include "Source/Communications/Statistics/MinuteNumber.h"

#include "Platform/Clock/Clock.h"

namespace Communications {

std::uint64_t CurrentMinuteNumber() { return MinuteNumber(Platform::CurrentClock().WallTime()); }

}  // namespace Communications
