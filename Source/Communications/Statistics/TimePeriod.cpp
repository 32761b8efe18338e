#include "Source/Communications/Statistics/TimePeriod.h"

namespace Communications {

namespace {
constexpr std::array<std::string_view, kTimePeriodCount> kRawValues = {"1m", "5m", "1h", "4h", "8h", "12h", "1d"};
}  // namespace

std::string_view RawValue(TimePeriod period) { return kRawValues[static_cast<std::size_t>(period)]; }

std::optional<TimePeriod> TimePeriodFromRawValue(std::string_view raw) {
  for (TimePeriod period : kAllTimePeriods) {
    if (RawValue(period) == raw) return period;
  }
  return std::nullopt;
}

}  // namespace Communications
