#pragma once
// Runs an upload as a chain of attempts, one LFOUploadTask each, started on the manager's serial queue:
// after a retry answer the next attempt follows the cloud's delay, after a failure it follows at once
// on a new stream, and an attempt numbered above 9 is the last whatever its result (retry answers then
// end as requestTooManyRetries). The transfers run on each stream's own queues, so uploads overlap, at
// most kMaxRunning attempts at once (each holds a stream with its threads and connection); an attempt
// that is due waits for a free place, in the order it became due. Each upload lives in the closures it
// schedules, which also keep the manager (and its queue) alive until the upload has ended.
//
// The uploads taken and not yet ended (waiting, in flight, or waiting for a retry) are bounded in
// number and in the bytes their requests hold: a request past either bound is answered at once as
// Failed with kRefusedStatus and counted in the statistics ("Uploads Refused"), never queued. A further
// attempt of an upload taken is never refused.
//
// A stop (stop(), or the request's stop probe answering true) ends the attempts in flight at once by
// invalidating their streams, starts no further attempt and no retry (a retry waiting for the cloud's
// delay is ended at once too), and reports each upload it ends as Failed with kStoppedStatus: every
// completion handler is still called once, on the manager's queue or a stream's, and released with
// whatever it holds (the delivering bus). The uploads still waiting are settled together, with one log
// line for all. The probe is asked before each attempt and, through a StopWatch, every
// kStopPollSeconds while an attempt runs or a retry waits. The manager remembers the attempts in flight
// and the waiting retries only weakly, for stop().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"
#include "Source/Actors/LFO/StopWatch.h"
#include "Source/Actors/LFO/TransferBounds.h"
#include "Source/Actors/LFO/Upload/LFOUploadResult.h"

namespace LFO {

class LFOUploadTask;

class LFOUploadManager : public std::enable_shared_from_this<LFOUploadManager> {
  struct Key {};

 public:
  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.LFOUploadManager.queue";
  // Attempts numbered above this are the last.
  static constexpr std::uint16_t kLastRetriedAttempt = 9;
  // Uploads taken and not yet ended, the bytes their requests may hold together, and the attempts in
  // flight at once (each a stream with three threads of its own and a connection).
  static constexpr std::size_t kMaxUploads = 64;
  static constexpr std::size_t kMaxUploadBytes = 1 << 20;
  static constexpr std::size_t kMaxRunning = 4;

  // Makes the stream of one attempt; the default is LFOSessionStreamTask::init (tests shorten its
  // time-out).
  using StreamFactory =
      std::function<std::shared_ptr<LFOSessionStreamTask>(std::shared_ptr<const QVCommsConfiguration>)>;
  // Gets the record that ends the upload, exactly once per upload.
  using CompletionHandler = std::function<void(LFOUploadEnding)>;

  static std::shared_ptr<LFOUploadManager> make(StreamFactory makeStream = {});
  LFOUploadManager(Key, StreamFactory makeStream);

  // Schedules the attempt of `request` after `delay` and returns at once; past the bounds, or once
  // stopped, calls the handler before returning (refused, or stopped).
  void upload(LFOUploadRequest request, std::chrono::seconds delay, CompletionHandler completionHandler,
              StopProbe stopping = {});

  // Ends every attempt in flight and every scheduled one (each upload reported stopped); later uploads
  // make no connection and are reported stopped too, at once whatever their delay. Returns without
  // waiting; safe from any thread, more than once.
  void stop();

  const std::shared_ptr<Platform::Dispatch::Queue>& queue() const { return queue_; }

  // Tests lower the bounds to reach them with few requests.
  void setBounds(std::size_t uploads, std::size_t bytes, std::size_t running);
  // What a request is counted as holding while its upload lasts: the request and its handler's share.
  static std::size_t Footprint(const LFOUploadRequest& request);

 private:
  struct Scheduled;
  // One attempt to be started: the request it runs with, and what the whole upload carries along.
  struct Due {
    LFOUploadRequest request;
    CompletionHandler completionHandler;
    StopProbe stopping;
  };

  // Schedules the attempt of an upload taken already.
  void schedule(Due due, std::chrono::seconds delay);
  // Lists `due` to be started when a place is free, and gives the queue a turn to start it.
  void makeDue(Due due);
  // On the queue: starts the attempts that are due while places are free.
  void startDue();
  void startAttempt(Due due);
  void attemptEnded(LFOUploadResult result, const CompletionHandler& completionHandler, const StopProbe& stopping);
  static void reportStopped(std::vector<Due> ended);
  bool stopRequested(const StopProbe& stopping) const { return stopped_.load() || (stopping && stopping()); }

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  StreamFactory makeStream_;
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<TransferBounds> bounds_;  // held by each handler too, to give its share back
  std::mutex lock_;
  std::vector<std::weak_ptr<Scheduled>> scheduled_;    // retries waiting for their delay
  std::deque<Due> due_;                                // attempts waiting for a place
  std::vector<std::weak_ptr<LFOUploadTask>> running_;  // attempts in flight
  std::size_t runningCount_ = 0;
  std::size_t maxRunning_ = kMaxRunning;
};

}  // namespace LFO
