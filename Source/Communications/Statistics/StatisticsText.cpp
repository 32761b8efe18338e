#include "Source/Communications/Statistics/StatisticsText.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace Communications::StatisticsText {

std::string Pad(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.append(width - out.size(), ' ');
  return out;
}

void AppendColumns(std::string& line, std::size_t firstColumn, std::span<const std::string> values,
                   std::size_t lastWidth) {
  std::size_t lastStart = line.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t target = firstColumn + i * kColumnWidth;
    if (line.size() < target) {
      line.append(target - line.size(), ' ');
    } else if (line.size() > target) {
      line.push_back(' ');  // the value before overflowed its column
    }
    lastStart = line.size();
    line += values[i];
  }
  if (line.size() < lastStart + lastWidth) line.append(lastStart + lastWidth - line.size(), ' ');
}

std::string MediumDate(std::chrono::system_clock::time_point date) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "%s %d, %d at %d:%02d:%02d %s", kMonths[local.tm_mon % 12], local.tm_mday,
                    local.tm_year + 1900, hour, local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace Communications::StatisticsText
