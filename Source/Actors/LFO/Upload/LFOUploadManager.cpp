#include "Source/Actors/LFO/Upload/LFOUploadManager.h"

#include <algorithm>
#include <optional>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/LFO/Upload/LFOUploadTask.h"

namespace LFO {

// An attempt scheduled and not started: whoever takes it first (its work item, or a stop) runs or ends
// it; the other finds nothing.
struct LFOUploadManager::Scheduled {
  struct Upload {
    // The upload holds its manager until it starts or is ended; a stop lets go at once, however long
    // the cloud's delay would still have run.
    std::shared_ptr<LFOUploadManager> manager;
    LFOUploadRequest request;
    CompletionHandler completionHandler;
    StopProbe stopping;
  };
  std::optional<Upload> take() {
    std::shared_ptr<StopWatch> ending;
    std::optional<Upload> taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(upload);
      upload.reset();
      ending = std::move(watch);
    }
    if (ending) ending->end();
    return taken;
  }

  std::mutex mutex;
  std::optional<Upload> upload;
  std::shared_ptr<StopWatch> watch;  // while a delayed retry waits
};

namespace {

Failed Stopped(LFOUploadRequest request, std::optional<SHA256Hash> hash = std::nullopt) {
  return Failed{.request = std::move(request), .hash = hash, .extendedStatus = kStoppedStatus};
}

// Drops the entries whose object is gone.
template <class T>
void Prune(std::vector<std::weak_ptr<T>>& entries) {
  std::erase_if(entries, [](const std::weak_ptr<T>& entry) { return entry.expired(); });
}

}  // namespace

std::shared_ptr<LFOUploadManager> LFOUploadManager::make(StreamFactory makeStream) {
  if (!makeStream) makeStream = [](auto config) { return LFOSessionStreamTask::init(std::move(config)); };
  return std::make_shared<LFOUploadManager>(Key{}, std::move(makeStream));
}

LFOUploadManager::LFOUploadManager(Key, StreamFactory makeStream)
    : queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)), makeStream_(std::move(makeStream)) {}

void LFOUploadManager::upload(LFOUploadRequest request, std::chrono::seconds delay,
                              CompletionHandler completionHandler, StopProbe stopping) {
  Log::info([&] { return "Received request:" + request.description(); });
  auto scheduled = std::make_shared<Scheduled>();
  scheduled->upload.emplace(
      Scheduled::Upload{shared_from_this(), std::move(request), std::move(completionHandler), stopping});
  {
    std::lock_guard lock(lock_);
    Prune(scheduled_);
    scheduled_.push_back(scheduled);
  }
  // A stop() that walked the list before this entry was in it (one that came while an attempt's retry
  // was being decided) ended nothing here: the upload goes at once to be reported stopped, instead of
  // waiting out the cloud's delay holding the manager and what its handler holds.
  if (stopped_.load()) delay = std::chrono::seconds(0);
  // The work item holds its own copy of the request, and the manager until it has run or was ended.
  auto work = [scheduled] {
    auto upload = scheduled->take();
    if (!upload) return;
    upload->manager->startAttempt(std::move(upload->request), std::move(upload->completionHandler),
                                  std::move(upload->stopping));
  };
  if (delay.count() <= 0) return queue_->Async(std::move(work));
  queue_->AsyncAfter(Platform::TicksFromSeconds(static_cast<std::uint64_t>(delay.count())), std::move(work));
  // A retry may wait long for the cloud's delay: a stop of the bus meanwhile ends it at once. The watch
  // ends when the retry is taken by whoever takes it.
  auto watch = StopWatch::Start(queue_, std::move(stopping), [scheduled] {
    if (auto upload = scheduled->take()) upload->completionHandler(Stopped(std::move(upload->request)));
  });
  if (watch == nullptr) return;
  {
    std::lock_guard lock(scheduled->mutex);
    if (scheduled->upload) {
      scheduled->watch = std::move(watch);
      return;
    }
  }
  watch->end();  // taken already (by a stop)
}

void LFOUploadManager::stop() {
  stopped_.store(true);
  std::vector<std::shared_ptr<Scheduled>> scheduled;
  std::vector<std::shared_ptr<LFOUploadTask>> running;
  {
    std::lock_guard lock(lock_);
    for (const auto& entry : scheduled_) {
      if (auto item = entry.lock()) scheduled.push_back(std::move(item));
    }
    for (const auto& entry : running_) {
      if (auto task = entry.lock()) running.push_back(std::move(task));
    }
  }
  for (auto& task : running) task->cancel();
  // The scheduled ones are reported on the queue, as their attempts would have been started there; the
  // caller may be the actor's end.
  for (auto& item : scheduled) {
    queue_->Async([item = std::move(item)] {
      if (auto upload = item->take()) upload->completionHandler(Stopped(std::move(upload->request)));
    });
  }
}

void LFOUploadManager::startAttempt(LFOUploadRequest request, CompletionHandler completionHandler,
                                    StopProbe stopping) {
  if (stopRequested(stopping)) {
    Log::info([&] { return "Stopping: no upload task for request:" + request.description(); });
    return completionHandler(Stopped(std::move(request)));
  }
  Log::info([&] { return "Creating upload task for request:" + request.description(); });
  auto stream = makeStream_(request.context.config);
  auto task = LFOUploadTask::make(
      request,
      [self = shared_from_this(), completionHandler = std::move(completionHandler), stopping](LFOUploadResult result) {
        self->attemptEnded(std::move(result), completionHandler, stopping);
      },
      std::move(stream));
  {
    std::lock_guard lock(lock_);
    Prune(running_);
    running_.push_back(task);
  }
  task->endWithAttempt(StopWatch::Start(queue_, std::move(stopping), [weak = std::weak_ptr<LFOUploadTask>(task)] {
    if (auto running = weak.lock()) running->cancel();
  }));
  task->resume();
  // A stop() that came before the task was listed found nothing to cancel: look again.
  if (stopped_.load()) task->cancel();
  Log::info([&] { return "Task started for request:" + request.description(); });
}

void LFOUploadManager::attemptEnded(LFOUploadResult result, const CompletionHandler& completionHandler,
                                    const StopProbe& stopping) {
  if (auto* complete = std::get_if<Complete>(&result)) return completionHandler(std::move(*complete));
  if (auto* unneeded = std::get_if<Unneeded>(&result)) return completionHandler(std::move(*unneeded));
  if (auto* retry = std::get_if<Retry>(&result)) {
    if (retry->request.attemptNumber > kLastRetriedAttempt) {
      return completionHandler(Failed{.request = std::move(retry->request),
                                      .hash = retry->hash,
                                      .extendedStatus = LFOUploadExtendedStatus::requestTooManyRetries});
    }
    if (stopRequested(stopping)) return completionHandler(Stopped(std::move(retry->request), retry->hash));
    LFOUploadRequest next = std::move(retry->request);
    ++next.attemptNumber;
    return upload(std::move(next), std::chrono::seconds(retry->delaySec), completionHandler, stopping);
  }
  auto& failed = std::get<Failed>(result);
  Log::error([&] { return "LFO Upload Task failed: " + Describe(LFOUploadResult(failed)); });
  if (failed.request.attemptNumber > kLastRetriedAttempt || stopRequested(stopping)) {
    return completionHandler(std::move(failed));
  }
  LFOUploadRequest next = std::move(failed.request);
  ++next.attemptNumber;
  upload(std::move(next), std::chrono::seconds(0), completionHandler, stopping);
}

}  // namespace LFO
