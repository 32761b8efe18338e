#pragma once
// Runs an upload as a chain of attempts, one LFOUploadTask each, started one at a time on the manager's
// serial queue: after a retry answer the next attempt follows the cloud's delay, after a failure it
// follows at once on a new stream, and an attempt numbered above 9 is the last whatever its result
// (retry answers then end as requestTooManyRetries). The transfers run on each stream's own queues,
// so uploads overlap freely. Each upload lives in the closures it schedules, which also keep the
// manager (and its queue) alive until the upload has ended.
//
// A stop (stop(), or the request's stop probe answering true) ends the attempts in flight at once by
// invalidating their streams, starts no further attempt and no retry (a retry waiting for the cloud's
// delay is ended at once too), and reports each upload it ends as Failed with kStoppedStatus: every
// completion handler is still called once, on the manager's queue or a stream's, and released with
// whatever it holds (the delivering bus). The probe is asked before each attempt and, through
// a StopWatch, every kStopPollSeconds while an attempt runs or a retry waits. The manager remembers
// the attempts in flight and the waiting retries only weakly, for stop().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"
#include "Source/Actors/LFO/StopWatch.h"
#include "Source/Actors/LFO/Upload/LFOUploadResult.h"

namespace LFO {

class LFOUploadTask;

class LFOUploadManager : public std::enable_shared_from_this<LFOUploadManager> {
  struct Key {};

 public:
  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.LFOUploadManager.queue";
  // Attempts numbered above this are the last.
  static constexpr std::uint16_t kLastRetriedAttempt = 9;

  // Makes the stream of one attempt; the default is LFOSessionStreamTask::init (tests shorten its
  // time-out).
  using StreamFactory =
      std::function<std::shared_ptr<LFOSessionStreamTask>(std::shared_ptr<const QVCommsConfiguration>)>;
  // Gets the record that ends the upload, exactly once per upload.
  using CompletionHandler = std::function<void(LFOUploadEnding)>;

  static std::shared_ptr<LFOUploadManager> make(StreamFactory makeStream = {});
  LFOUploadManager(Key, StreamFactory makeStream);

  // Schedules the attempt of `request` after `delay` and returns at once.
  void upload(LFOUploadRequest request, std::chrono::seconds delay, CompletionHandler completionHandler,
              StopProbe stopping = {});

  // Ends every attempt in flight and every scheduled one (each upload reported stopped); later uploads
  // make no connection and are reported stopped too, at once whatever their delay. Returns without
  // waiting; safe from any thread, more than once.
  void stop();

  const std::shared_ptr<Platform::Dispatch::Queue>& queue() const { return queue_; }

 private:
  struct Scheduled;

  void startAttempt(LFOUploadRequest request, CompletionHandler completionHandler, StopProbe stopping);
  void attemptEnded(LFOUploadResult result, const CompletionHandler& completionHandler, const StopProbe& stopping);
  bool stopRequested(const StopProbe& stopping) const { return stopped_.load() || (stopping && stopping()); }

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  StreamFactory makeStream_;
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::vector<std::weak_ptr<Scheduled>> scheduled_;   // attempts not started yet
  std::vector<std::weak_ptr<LFOUploadTask>> running_;  // attempts in flight
};

}  // namespace LFO
