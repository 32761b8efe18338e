#pragma once
// Per-minute activity counts of one kind of cloud traffic, keyed by event type or by label, with one
// day of history.
//
// The history is a ring of one slot per minute of the day. Each slot holds the keys marked in that
// minute side by side (with the key's position in the event list kept beside it), so that rendering
// every listed event over every period is one pass over the day, and a hash map from key to its place
// there, so that a new key costs the same in a busy minute as in a quiet one. A slot is reused when
// its minute comes round again a day later; the purge pass frees the slots of minutes older than a day
// so that memory follows the activity of the last day.
//
// Only the keys that a per-event row can show (the event list's types) and the labels get a count of
// their own; any other event type adds to its minute's total alone. The rows and every sum come out
// the same, and a peer that sends a flood of made-up types cannot make a minute hold more keys than
// the event list has.
//
// Not thread-safe: the statistics object uses its loggers on its own serial queue only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Source/Communications/Statistics/TimePeriod.h"

namespace Communications {

// Keys of the loggers that are not kept per event type.
enum class ActivityLabel : std::uint8_t { ignored, resent, resendLimit, fullMessageStore, sent, received };

// An event type id or a label; keys of the two kinds never compare equal.
using ActivityKey = std::variant<std::uint32_t, ActivityLabel>;

using PeriodCounts = std::array<std::uint64_t, kTimePeriodCount>;

class ActivityLogger {
 public:
  // Minutes of history that the periods reach and the purge keeps.
  static constexpr std::uint64_t kDayMinutes = 1440;

  // Both minute fields start at `minute`; nothing is stored.
  explicit ActivityLogger(std::uint64_t minute);
  // Copies would share the cached slot of the original: a logger stays where it was made.
  ActivityLogger(const ActivityLogger&) = delete;
  ActivityLogger& operator=(const ActivityLogger&) = delete;
  ActivityLogger(ActivityLogger&&) = delete;
  ActivityLogger& operator=(ActivityLogger&&) = delete;

  // Adds `increment` to the key's count of minute `minute`, which becomes the ending minute.
  void mark(const ActivityKey& key, std::uint64_t increment, std::uint64_t minute);

  // Every count of every key over the period ending with minute `now` (that minute included).
  std::uint64_t sum(TimePeriod period, std::uint64_t now) const;
  // The seven period totals, in kAllTimePeriods order.
  PeriodCounts sum(std::uint64_t now) const;
  // One key's count over the period; 0 for an event type outside the event list (it counts in the sums).
  std::uint64_t count(const ActivityKey& key, TimePeriod period, std::uint64_t now) const;
  // The counts of every event type of the event list over every period, indexed by its position in
  // EventList::EventIdNames(); `out` is resized to the list's length.
  void countListedEvents(std::uint64_t now, std::vector<PeriodCounts>& out) const;

  // Drops the minutes older than one day before `now` once the logger has been marked at least a day
  // after its oldest kept minute; that day's start becomes the beginning minute.
  void purge(std::uint64_t now);

  std::uint64_t beginningMinute() const { return beginningMinute_; }
  std::uint64_t endingMinute() const { return endingMinute_; }
  // Minutes that hold marks (what the logger keeps in memory).
  std::size_t storedMinutes() const;
  // Keys that hold a count of their own, over every stored minute.
  std::size_t storedKeys() const;

 private:
  static constexpr std::uint64_t kNoMinute = UINT64_MAX;
  static constexpr std::uint16_t kNotListed = UINT16_MAX;

  struct Entry {
    std::uint16_t position;  // in the event list; kNotListed for labels
    std::uint64_t count;
  };
  struct Minute {
    std::uint64_t minute = kNoMinute;
    std::uint64_t total = 0;                                  // every key's count, the unlisted types' too
    std::vector<Entry> entries;                               // listed types and labels, in the order first marked
    std::unordered_map<std::uint64_t, std::uint32_t> places;  // KeyNumber -> index in entries
  };

  const Minute* slotOf(std::uint64_t minute) const;
  template <class Visit>
  void forEachMinute(std::uint64_t now, std::uint64_t span, Visit visit) const;

  std::uint64_t beginningMinute_;
  std::uint64_t endingMinute_;
  std::vector<Minute> ring_;  // kDayMinutes slots, allocated by the first mark
  std::uint64_t lastMinute_ = kNoMinute;
  Minute* lastSlot_ = nullptr;  // ring_'s slot of lastMinute_
};

}  // namespace Communications
