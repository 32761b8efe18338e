#pragma once
// Statistics of the cloud channel: six connection counters, the times of the current and previous
// connection, and per-minute event and acknowledgement activity with one day of history, rendered as
// the fixed-layout text of the daemon's statistics call.
//
// Every field lives on the object's serial queue. Recording returns at once and is applied later on
// the queue, in submission order, with the time of the call (its minute, or the connect time); the
// readers wait for the queue, so they see every record submitted before them. Records wait in an inbox
// that the queue empties before every reading, every purge pass, and whenever kInboxLimit records are
// waiting: recording wakes the queue's thread once per kInboxLimit records, not once per record (the
// cloud path records a few per event). A purge pass runs on
// the queue every 60 seconds of the current clock and drops history older than one day; it stops by
// itself when the object is released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/Inbox.h"
#include "Source/Communications/Statistics/StatisticsActions.h"

namespace Communications {

class CloudCommunicationStatistics : public std::enable_shared_from_this<CloudCommunicationStatistics> {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kQueueLabel = "com.quorvantine.morvekd.CloudCommunicationStatistics";
  static constexpr std::string_view kTimedOutText = "Timed out while getting cloud communication statistics";
  static constexpr std::uint64_t kPurgeIntervalTicks = Platform::TicksFromSeconds(60);
  static constexpr std::uint64_t kRenderTimeoutTicks = Platform::TicksFromSeconds(10);
  // Records that may wait in the inbox before a block on the queue applies them.
  static constexpr std::size_t kInboxLimit = 4096;

  // A new object with every counter 0 and every logger at the current minute; starts the purge cycle.
  static std::shared_ptr<CloudCommunicationStatistics> init();
  ~CloudCommunicationStatistics();
  CloudCommunicationStatistics(const CloudCommunicationStatistics&) = delete;
  CloudCommunicationStatistics& operator=(const CloudCommunicationStatistics&) = delete;

  // Records `increment` for the action's key in its per-minute logger.
  void eventActivity(EventAction action, std::uint64_t increment);
  void acknowledgementActivity(AcknowledgementAction action, std::uint64_t increment);
  // Applies the action's counter change.
  void cloudActivity(CloudAction action);

  // The statistics text, or kTimedOutText when it is not built within 10 seconds (the builder is
  // then cancelled and never runs). Must not be called from the object's queue.
  std::string displayString();

  // Schedules the next purge pass, 60 seconds from now; each pass schedules the one after it.
  void purge();

  // The serial queue on which every field lives.
  const std::shared_ptr<Platform::Dispatch::Queue>& queue() const { return queue_; }

  // Connection state for the cloud session; must not be called from the object's queue.
  std::uint32_t cloudConnectFailures();
  std::optional<Date> connectTime();
  std::optional<Date> previousConnectTime();

 private:
  struct State;

  CloudCommunicationStatistics();
  // Submits `apply` to the queue, to run with the state unless the object is gone by then.
  template <class Apply>
  void record(Apply apply);
  template <class Read>
  auto read(Read read);
  // Applies the records in the inbox, in submission order (on queue_).
  void applyPending();

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  std::unique_ptr<State> state_;  // used on queue_ only
  Platform::Dispatch::Inbox<std::move_only_function<void(State&)>> pending_;
};

}  // namespace Communications
