#include "Source/Actors/LFO/Upload/LFOUploadManager.h"

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/LFO/Upload/LFOUploadTask.h"

namespace LFO {

std::shared_ptr<LFOUploadManager> LFOUploadManager::make(StreamFactory makeStream) {
  if (!makeStream) makeStream = [](auto config) { return LFOSessionStreamTask::init(std::move(config)); };
  return std::make_shared<LFOUploadManager>(Key{}, std::move(makeStream));
}

LFOUploadManager::LFOUploadManager(Key, StreamFactory makeStream)
    : queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)), makeStream_(std::move(makeStream)) {}

void LFOUploadManager::upload(LFOUploadRequest request, std::chrono::seconds delay,
                              CompletionHandler completionHandler) {
  Log::info([&] { return "Received request:" + request.description(); });
  // The work item holds its own copy of the request, and the manager until it has run.
  auto work = [self = shared_from_this(), request = std::move(request),
               completionHandler = std::move(completionHandler)]() mutable {
    self->startAttempt(std::move(request), std::move(completionHandler));
  };
  if (delay.count() <= 0) return queue_->Async(std::move(work));
  queue_->AsyncAfter(Platform::TicksFromSeconds(static_cast<std::uint64_t>(delay.count())), std::move(work));
}

void LFOUploadManager::startAttempt(LFOUploadRequest request, CompletionHandler completionHandler) {
  Log::info([&] { return "Creating upload task for request:" + request.description(); });
  auto stream = makeStream_(request.context.config);
  auto task = LFOUploadTask::make(
      request,
      [self = shared_from_this(), completionHandler = std::move(completionHandler)](LFOUploadResult result) {
        self->attemptEnded(std::move(result), completionHandler);
      },
      std::move(stream));
  task->resume();
  Log::info([&] { return "Task started for request:" + request.description(); });
}

void LFOUploadManager::attemptEnded(LFOUploadResult result, const CompletionHandler& completionHandler) {
  if (auto* complete = std::get_if<Complete>(&result)) return completionHandler(std::move(*complete));
  if (auto* unneeded = std::get_if<Unneeded>(&result)) return completionHandler(std::move(*unneeded));
  if (auto* retry = std::get_if<Retry>(&result)) {
    if (retry->request.attemptNumber > kLastRetriedAttempt) {
      return completionHandler(Failed{.request = std::move(retry->request),
                                      .hash = retry->hash,
                                      .extendedStatus = LFOUploadExtendedStatus::requestTooManyRetries});
    }
    LFOUploadRequest next = std::move(retry->request);
    ++next.attemptNumber;
    return upload(std::move(next), std::chrono::seconds(retry->delaySec), completionHandler);
  }
  auto& failed = std::get<Failed>(result);
  Log::error([&] { return "LFO Upload Task failed: " + Describe(LFOUploadResult(failed)); });
  if (failed.request.attemptNumber > kLastRetriedAttempt) return completionHandler(std::move(failed));
  LFOUploadRequest next = std::move(failed.request);
  ++next.attemptNumber;
  upload(std::move(next), std::chrono::seconds(0), completionHandler);
}

}  // namespace LFO
