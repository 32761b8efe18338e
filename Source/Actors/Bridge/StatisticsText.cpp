#include "Source/Actors/Bridge/StatisticsText.h"

#include "Source/Core/EventBus/EventBus.h"

namespace {

constexpr std::size_t kCellWidth = 9;
constexpr const char* kCellGap = "      ";

// `text` padded with spaces at its end to `width` characters; longer text is kept whole.
std::string Fit(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string Row(const std::string& label, std::size_t labelWidth, const std::string& first, const std::string& second) {
  return Fit(label, labelWidth) + Fit(first, kCellWidth) + kCellGap + Fit(second, kCellWidth);
}

}  // namespace

std::string BusBridgeStatisticsText(const std::optional<BridgeFigures>& figures, std::uint64_t skippedDeliveries,
                                    const std::vector<Statistics::LossRow>& losses) {
  if (!figures) return "Failed to get bridge statistics\n";
  const BridgeFigures& f = *figures;
  std::string text = Row("Bus Bridge", 28, "kernel", "user") +
                     Row("\n    Sent", 29, std::to_string(f.kernelSent), std::to_string(f.sent)) +
                     Row("\n    Received", 29, std::to_string(f.kernelReceived), std::to_string(f.received)) +
                     Row("\n    Event Queue Size", 29, "-", std::to_string(f.eventQueueSize)) +
                     Row("\n    Bus Deliveries Skipped", 29, "-", std::to_string(skippedDeliveries));
  for (const Statistics::LossRow& drop : f.drops) text += Row("\n    " + drop.row, 29, "-", std::to_string(drop.count));
  for (const Statistics::LossRow& loss : losses) text += Row("\n    " + loss.row, 29, "-", std::to_string(loss.count));
  return text + "\n";
}

std::string BusBridgeStatisticsText(const std::optional<BridgeFigures>& figures) {
  return BusBridgeStatisticsText(figures, EventBus::EventBus::SkippedDeliveriesOfAllBuses(), Statistics::LossRows());
}
