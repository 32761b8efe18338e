#pragma once
// The seven fixed periods over which the communication statistics sum their per-minute history.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Communications {

enum class TimePeriod : std::uint8_t { t1m, t5m, t1h, t4h, t8h, t12h, t1d };

inline constexpr std::size_t kTimePeriodCount = 7;
inline constexpr std::array<TimePeriod, kTimePeriodCount> kAllTimePeriods = {
    TimePeriod::t1m, TimePeriod::t5m,  TimePeriod::t1h, TimePeriod::t4h,
    TimePeriod::t8h, TimePeriod::t12h, TimePeriod::t1d};

// Minutes each period covers, the current minute included, in kAllTimePeriods order.
inline constexpr std::array<std::uint32_t, kTimePeriodCount> kTimePeriodMinutes = {1, 5, 60, 240, 480, 720, 1440};

constexpr std::uint32_t Minutes(TimePeriod period) { return kTimePeriodMinutes[static_cast<std::size_t>(period)]; }

std::string_view RawValue(TimePeriod period);
// The period of a raw value ("1m", "5m", "1h", "4h", "8h", "12h", "1d"); nullopt for any other text.
std::optional<TimePeriod> TimePeriodFromRawValue(std::string_view raw);

}  // namespace Communications
