#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"

#include <array>
#include <utility>
#include <vector>

#include "Source/Communications/EventList/EventList.h"
#include "Source/Communications/Statistics/ActivityLogger.h"
#include "Source/Communications/Statistics/MinuteNumber.h"
#include "Source/Communications/Statistics/StatisticsText.h"

namespace Communications {

namespace {

using StatisticsText::AppendColumns;
using StatisticsText::kColumnWidth;
using StatisticsText::Pad;

constexpr std::size_t kActionCount = 6;
// Spaces between the name column and the first number column of the headers and sum rows.
constexpr std::size_t kHeaderGap = 7;
// Spaces between a per-event row's name and its first count, and the width of a count.
constexpr std::size_t kEventRowGap = 3;
constexpr std::size_t kEventCountWidth = 5;
constexpr std::size_t kIndent = 4;

// Keys of the actions that are not kept per event type, in action order (sent and received of events
// are keyed by their event type instead).
constexpr std::array<ActivityLabel, kActionCount> kActionLabels = {
    ActivityLabel::sent,   ActivityLabel::received,    ActivityLabel::ignored,
    ActivityLabel::resent, ActivityLabel::resendLimit, ActivityLabel::fullMessageStore};

constexpr std::array<std::string_view, kActionCount> kRowLabels = {"Sent",   "Received",     "Ignored",
                                                                   "Resent", "Resend Limit", "Overflow"};

CloudCommunicationStatistics::Date Now() {
  const timespec wall = Platform::CurrentClock().WallTime();
  return CloudCommunicationStatistics::Date(std::chrono::duration_cast<CloudCommunicationStatistics::Date::duration>(
      std::chrono::seconds(wall.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec)));
}

std::array<ActivityLogger, kActionCount> NewLoggers(std::uint64_t minute) {
  return {ActivityLogger(minute), ActivityLogger(minute), ActivityLogger(minute),
          ActivityLogger(minute), ActivityLogger(minute), ActivityLogger(minute)};
}

std::string PeriodHeader(std::string_view label, std::size_t nameWidth) {
  std::string line = Pad(label, nameWidth) + std::string(kHeaderGap, ' ');
  std::vector<std::string> values;
  for (TimePeriod period : kAllTimePeriods) values.emplace_back(RawValue(period));
  AppendColumns(line, nameWidth + kHeaderGap, values, kColumnWidth);
  return line + "\n";
}

std::vector<std::string> Decimal(const PeriodCounts& counts) {
  std::vector<std::string> out;
  for (std::uint64_t count : counts) out.push_back(std::to_string(count));
  return out;
}

}  // namespace

struct CloudCommunicationStatistics::State {
  explicit State(std::uint64_t minute) : events(NewLoggers(minute)), acknowledgements(NewLoggers(minute)) {}

  std::uint32_t cloudConnectAttempts = 0;
  std::uint32_t cloudConnects = 0;
  std::uint32_t cloudConnectFailures = 0;
  std::uint32_t timeouts = 0;
  std::uint32_t cloudMalformedMessages = 0;
  std::uint32_t errors = 0;
  std::optional<Date> connectTime;
  std::optional<Date> previousConnectTime;
  // In action order: sent, received, ignored, resent, droppedResendLimit, droppedFullMessageStore.
  std::array<ActivityLogger, kActionCount> events;
  std::array<ActivityLogger, kActionCount> acknowledgements;

  // `now` is the time of the call that recorded the action.
  void apply(CloudAction action, Date now) {
    switch (action) {
      case CloudAction::connecting:
        ++cloudConnectAttempts;
        break;
      case CloudAction::connected:
        ++cloudConnects;
        connectTime = now;
        break;
      case CloudAction::connectFailure:
        ++cloudConnectFailures;
        if (connectTime) previousConnectTime = connectTime;
        connectTime.reset();
        break;
      case CloudAction::timeout:
        ++timeouts;
        break;
      case CloudAction::malformedMessage:
        ++cloudMalformedMessages;
        break;
      case CloudAction::error:
        ++errors;
        break;
    }
  }

  void purge(std::uint64_t now) {
    for (ActivityLogger& logger : events) logger.purge(now);
    for (ActivityLogger& logger : acknowledgements) logger.purge(now);
  }

  std::string render() const;
  void appendSums(std::string& text, std::string_view header, const std::array<ActivityLogger, kActionCount>& loggers,
                  std::uint64_t now, std::size_t nameWidth) const;
  void appendEventTable(std::string& text, std::string_view label, const ActivityLogger& logger, std::uint64_t now,
                        std::size_t nameWidth) const;
};

void CloudCommunicationStatistics::State::appendSums(std::string& text, std::string_view header,
                                                     const std::array<ActivityLogger, kActionCount>& loggers,
                                                     std::uint64_t now, std::size_t nameWidth) const {
  text += PeriodHeader(header, nameWidth);
  for (std::size_t i = 0; i < kActionCount; ++i) {
    std::string line =
        std::string(kIndent, ' ') + Pad(kRowLabels[i], nameWidth - kIndent) + std::string(kHeaderGap, ' ');
    AppendColumns(line, nameWidth + kHeaderGap, Decimal(loggers[i].sum(now)), kColumnWidth);
    text += line + "\n";
  }
  text += "\n";
}

void CloudCommunicationStatistics::State::appendEventTable(std::string& text, std::string_view label,
                                                           const ActivityLogger& logger, std::uint64_t now,
                                                           std::size_t nameWidth) const {
  text += PeriodHeader(label, nameWidth);
  std::vector<PeriodCounts> counts;
  logger.countListedEvents(now, counts);
  const auto names = EventList::EventIdNames();
  for (std::uint16_t position : EventList::NameOrder()) {
    const PeriodCounts& row = counts[position];
    if (row.back() == 0) continue;  // the widest period holds every count of the narrower ones
    std::string line =
        std::string(kIndent, ' ') + Pad(names[position].name, nameWidth) + std::string(kEventRowGap, ' ');
    AppendColumns(line, kIndent + nameWidth + kEventRowGap, Decimal(row), kEventCountWidth);
    text += line + "\n";
  }
  text += "\n";
}

std::string CloudCommunicationStatistics::State::render() const {
  const std::size_t nameWidth = EventList::NameWidth();
  const std::uint64_t now = CurrentMinuteNumber();
  std::string text = "Cloud Activity\n    Attempts: " + std::to_string(cloudConnectAttempts) +
                     "\n    Connects: " + std::to_string(cloudConnects) +
                     "\n    Failures: " + std::to_string(cloudConnectFailures) +
                     "\n    Timeouts: " + std::to_string(timeouts) +
                     "\n    Malformed Messages: " + std::to_string(cloudMalformedMessages) +
                     "\n    Errors: " + std::to_string(errors) + "\n";
  text += connectTime ? "    Established At: " + StatisticsText::MediumDate(*connectTime) + "\n"
                      : std::string("    Established At:\n");
  text += previousConnectTime ? "    Last Established At: " + StatisticsText::MediumDate(*previousConnectTime) + "\n\n"
                              : std::string("    Last Established At: \n\n");
  appendSums(text, "Event Sums", events, now, nameWidth);
  appendSums(text, "Acknowledgement Sums", acknowledgements, now, nameWidth);
  appendEventTable(text, "Events Sent", events[static_cast<std::size_t>(EventAction::Kind::sent)], now, nameWidth);
  appendEventTable(text, "Events Received", events[static_cast<std::size_t>(EventAction::Kind::received)], now,
                   nameWidth);
  return text;
}

CloudCommunicationStatistics::CloudCommunicationStatistics()
    : queue_(Platform::Dispatch::Queue::CreateSerial(std::string(kQueueLabel))),
      state_(std::make_unique<State>(CurrentMinuteNumber())) {}

CloudCommunicationStatistics::~CloudCommunicationStatistics() = default;

std::shared_ptr<CloudCommunicationStatistics> CloudCommunicationStatistics::init() {
  std::shared_ptr<CloudCommunicationStatistics> statistics(new CloudCommunicationStatistics());
  statistics->purge();
  return statistics;
}

template <class Apply>
void CloudCommunicationStatistics::record(Apply apply) {
  if (!pending_.Put(std::move(apply), kInboxLimit)) return;  // applied by the block already scheduled, or by the next reading
  queue_->AsyncAnyThread([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->applyPending();
  });
}

void CloudCommunicationStatistics::applyPending() {
  for (auto& apply : pending_.Take()) apply(*state_);
}

template <class Read>
auto CloudCommunicationStatistics::read(Read read) {
  decltype(read(*state_)) value{};
  queue_->Sync([&] {
    applyPending();
    value = read(*state_);
  });
  return value;
}

// Each record carries the time of its call, so a busy queue cannot move activity into a later minute.
void CloudCommunicationStatistics::eventActivity(EventAction action, std::uint64_t increment) {
  record([action, increment, minute = CurrentMinuteNumber()](State& state) {
    const auto kind = static_cast<std::size_t>(action.kind);
    const bool perType = action.kind == EventAction::Kind::sent || action.kind == EventAction::Kind::received;
    const ActivityKey key = perType ? ActivityKey(action.eventType) : ActivityKey(kActionLabels[kind]);
    state.events[kind].mark(key, increment, minute);
  });
}

void CloudCommunicationStatistics::acknowledgementActivity(AcknowledgementAction action, std::uint64_t increment) {
  record([action, increment, minute = CurrentMinuteNumber()](State& state) {
    const auto kind = static_cast<std::size_t>(action);
    state.acknowledgements[kind].mark(kActionLabels[kind], increment, minute);
  });
}

void CloudCommunicationStatistics::cloudActivity(CloudAction action) {
  record([action, now = Now()](State& state) { state.apply(action, now); });
}

std::string CloudCommunicationStatistics::displayString() {
  auto text = std::make_shared<std::string>();
  Platform::Dispatch::Semaphore built;
  auto builder = Platform::Dispatch::WorkItem::Create([weak = weak_from_this(), text, built]() mutable {
    if (const auto self = weak.lock()) {
      self->applyPending();
      *text = self->state_->render();
    }
    built.Signal();
  });
  queue_->Async(builder);
  if (!built.Wait(Platform::CurrentClock().DeadlineAfter(kRenderTimeoutTicks))) {
    builder->Cancel();
    return std::string(kTimedOutText);
  }
  return *text;
}

void CloudCommunicationStatistics::purge() {
  queue_->AsyncAfter(kPurgeIntervalTicks, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self == nullptr) return;
    self->applyPending();
    self->state_->purge(CurrentMinuteNumber());
    self->purge();
  });
}

std::uint32_t CloudCommunicationStatistics::cloudConnectFailures() {
  return read([](const State& state) { return state.cloudConnectFailures; });
}

std::optional<CloudCommunicationStatistics::Date> CloudCommunicationStatistics::connectTime() {
  return read([](const State& state) { return state.connectTime; });
}

std::optional<CloudCommunicationStatistics::Date> CloudCommunicationStatistics::previousConnectTime() {
  return read([](const State& state) { return state.previousConnectTime; });
}

}  // namespace Communications
