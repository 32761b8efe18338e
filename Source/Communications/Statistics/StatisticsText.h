#pragma once
// Layout helpers of the statistics text: fixed-width cells, number columns 9 characters apart, and
// dates in the medium date and time style.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace Communications::StatisticsText {

inline constexpr std::size_t kColumnWidth = 9;

// `text` cut or filled on the right with spaces to exactly `width` characters.
std::string Pad(std::string_view text, std::size_t width);

// Appends `values` as columns kColumnWidth apart, the first at character `firstColumn` of the line
// (spaces fill up to it), the last filled to `lastWidth`. A value wider than its column is shown whole
// and followed by one space, which moves the next value right; every later value that fits keeps its
// column.
void AppendColumns(std::string& line, std::size_t firstColumn, std::span<const std::string> values,
                   std::size_t lastWidth);

// A date in the medium date and medium time style, in the current time zone ("Nov 14, 2023 at
// 10:13:20 PM").
std::string MediumDate(std::chrono::system_clock::time_point date);

}  // namespace Communications::StatisticsText
