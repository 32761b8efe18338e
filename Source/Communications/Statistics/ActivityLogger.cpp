#include "Source/Communications/Statistics/ActivityLogger.h"

#include <algorithm>
#include <optional>

#include "Source/Communications/EventList/EventList.h"

namespace Communications {

namespace {

// The key as one number: labels above every event type, so the two kinds never meet.
constexpr std::uint64_t kLabelBit = std::uint64_t{1} << 32;

std::uint64_t KeyNumber(const ActivityKey& key) {
  if (const auto* label = std::get_if<ActivityLabel>(&key)) return kLabelBit | static_cast<std::uint64_t>(*label);
  return std::get<std::uint32_t>(key);
}

// The first period whose span covers a minute `age` minutes before the current one.
std::size_t FirstPeriodCovering(std::uint64_t age) {
  std::size_t i = 0;
  while (i < kTimePeriodCount && kTimePeriodMinutes[i] <= age) ++i;
  return i;
}

}  // namespace

ActivityLogger::ActivityLogger(std::uint64_t minute) : beginningMinute_(minute), endingMinute_(minute) {}

void ActivityLogger::mark(const ActivityKey& key, std::uint64_t increment, std::uint64_t minute) {
  if (ring_.empty()) ring_.resize(kDayMinutes);
  // Marks come in runs of one minute: the slot of the last one saves the division.
  if (minute != lastMinute_) {
    lastMinute_ = minute;
    lastSlot_ = &ring_[minute % kDayMinutes];
  }
  Minute& slot = *lastSlot_;
  if (slot.minute != minute) {
    // The slot held a minute a day (or more) away, which no period reaches any more.
    slot.minute = minute;
    slot.total = 0;
    slot.entries.clear();
    slot.places.clear();
  }
  const std::uint64_t number = KeyNumber(key);
  if (const auto found = slot.places.find(number); found != slot.places.end()) {
    slot.entries[found->second].count += increment;
  } else {
    std::optional<std::uint16_t> position;
    if ((number & kLabelBit) != 0) {
      position = kNotListed;
    } else if (const auto index = EventList::IndexOf(static_cast<std::uint32_t>(number))) {
      position = static_cast<std::uint16_t>(*index);
    }
    if (position) {
      slot.places.emplace(number, static_cast<std::uint32_t>(slot.entries.size()));
      slot.entries.push_back(Entry{*position, increment});
    }
  }
  slot.total += increment;
  endingMinute_ = minute;
}

const ActivityLogger::Minute* ActivityLogger::slotOf(std::uint64_t minute) const {
  if (ring_.empty()) return nullptr;
  const Minute& slot = ring_[minute % kDayMinutes];
  return slot.minute == minute ? &slot : nullptr;
}

// Calls visit(age, slot) for every stored minute of the `span` minutes ending with `now`.
template <class Visit>
void ActivityLogger::forEachMinute(std::uint64_t now, std::uint64_t span, Visit visit) const {
  if (ring_.empty()) return;
  for (std::uint64_t age = 0; age < span && age <= now; ++age) {
    if (const Minute* slot = slotOf(now - age)) visit(age, *slot);
  }
}

std::uint64_t ActivityLogger::sum(TimePeriod period, std::uint64_t now) const {
  std::uint64_t total = 0;
  forEachMinute(now, Minutes(period), [&](std::uint64_t, const Minute& slot) { total += slot.total; });
  return total;
}

PeriodCounts ActivityLogger::sum(std::uint64_t now) const {
  PeriodCounts totals{};
  forEachMinute(now, kDayMinutes,
                [&](std::uint64_t age, const Minute& slot) { totals[FirstPeriodCovering(age)] += slot.total; });
  for (std::size_t i = 1; i < kTimePeriodCount; ++i) totals[i] += totals[i - 1];
  return totals;
}

std::uint64_t ActivityLogger::count(const ActivityKey& key, TimePeriod period, std::uint64_t now) const {
  const std::uint64_t number = KeyNumber(key);
  std::uint64_t total = 0;
  forEachMinute(now, Minutes(period), [&](std::uint64_t, const Minute& slot) {
    if (const auto found = slot.places.find(number); found != slot.places.end()) {
      total += slot.entries[found->second].count;
    }
  });
  return total;
}

void ActivityLogger::countListedEvents(std::uint64_t now, std::vector<PeriodCounts>& out) const {
  out.assign(EventList::EventIdNames().size(), PeriodCounts{});
  // Each count goes to the narrowest period that covers its minute; running sums then widen it.
  forEachMinute(now, kDayMinutes, [&](std::uint64_t age, const Minute& slot) {
    const std::size_t first = FirstPeriodCovering(age);
    for (const Entry& e : slot.entries) {
      if (e.position != kNotListed) out[e.position][first] += e.count;
    }
  });
  for (PeriodCounts& counts : out) {
    for (std::size_t i = 1; i < kTimePeriodCount; ++i) counts[i] += counts[i - 1];
  }
}

void ActivityLogger::purge(std::uint64_t now) {
  if (endingMinute_ < beginningMinute_ || endingMinute_ - beginningMinute_ < kDayMinutes) return;
  const std::uint64_t cutoff = now >= kDayMinutes ? now - kDayMinutes : 0;
  for (Minute& slot : ring_) {
    if (slot.minute != kNoMinute && slot.minute < cutoff) {
      slot.minute = kNoMinute;
      slot.total = 0;
      std::vector<Entry>().swap(slot.entries);
      std::unordered_map<std::uint64_t, std::uint32_t>().swap(slot.places);
    }
  }
  beginningMinute_ = cutoff;
}

std::size_t ActivityLogger::storedMinutes() const {
  return static_cast<std::size_t>(std::ranges::count_if(ring_, [](const Minute& m) { return m.minute != kNoMinute; }));
}

std::size_t ActivityLogger::storedKeys() const {
  std::size_t keys = 0;
  for (const Minute& slot : ring_) keys += slot.entries.size();
  return keys;
}

}  // namespace Communications
