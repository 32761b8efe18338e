#pragma once
// Runs an upload as a chain of attempts, one LFOUploadTask each, started one at a time on the manager's
// serial queue: after a retry answer the next attempt follows the cloud's delay, after a failure it
// follows at once on a new stream, and an attempt numbered above 9 is the last whatever its result
// (retry answers then end as requestTooManyRetries). The transfers run on each stream's own queues,
// so uploads overlap freely. The manager keeps no list of uploads: each lives in the closures it
// schedules, which also keep the manager (and its queue) alive until the upload has ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"
#include "Source/Actors/LFO/Upload/LFOUploadResult.h"

namespace LFO {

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
  void upload(LFOUploadRequest request, std::chrono::seconds delay, CompletionHandler completionHandler);

  const std::shared_ptr<Platform::Dispatch::Queue>& queue() const { return queue_; }

 private:
  void startAttempt(LFOUploadRequest request, CompletionHandler completionHandler);
  void attemptEnded(LFOUploadResult result, const CompletionHandler& completionHandler);

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  StreamFactory makeStream_;
};

}  // namespace LFO
