#include "Source/Actors/LFO/Download/LFODownloadManager.h"

#include "CoreUtils/Log.h"
#include "Source/Actors/LFO/Download/DownloadTarget.h"
#include "Source/Actors/LFO/Download/LFODownloadTask.h"

namespace LFO {

namespace {

std::atomic<double> gDefaultTaskTimeout{LFODownloadTask::kTimeout};

}  // namespace

std::shared_ptr<LFODownloadManager> LFODownloadManager::init() { return std::make_shared<LFODownloadManager>(Key{}); }

LFODownloadManager::LFODownloadManager(Key)
    : queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)), taskTimeout_(gDefaultTaskTimeout.load()) {}

void LFODownloadManager::setDefaultTaskTimeout(double seconds) { gDefaultTaskTimeout.store(seconds); }

namespace {

LFODownloadTaskResult Cancelled() { return LFODownloadTaskResult::init(LFODownloadError(Platform::Tls::CancelledError())); }

}  // namespace

void LFODownloadManager::download(LFODownloadRequest request, CompletionHandler completionHandler, StopProbe stopping) {
  Log::info([&] { return "Received request " + request.description(); });
  if (!IsPlainFileName(request.targetFileName)) {
    const DownloadFileError refused{DownloadFileError::Case::invalidName, 0, request.targetFileName};
    Log::error([&] { return "Refusing download to " + Describe(refused); });
    return completionHandler(request, LFODownloadTaskResult::init(LFODownloadError(refused)));
  }
  if (request.targetFileExists()) {
    Log::warn([&] { return "Target file " + request.targetFileName + " already present and matching hash"; });
    return completionHandler(request, LFODownloadTaskResult{});
  }
  enqueueDownload(std::move(request), std::move(completionHandler), std::move(stopping));
}

void LFODownloadManager::stop() {
  stopped_.store(true);
  std::shared_ptr<LFODownloadTask> current;
  {
    std::lock_guard lock(currentLock_);
    current = current_;
  }
  if (current != nullptr) current->cancel();
}

void LFODownloadManager::enqueueDownload(LFODownloadRequest request, CompletionHandler completionHandler,
                                         StopProbe stopping) {
  queue_->Async([self = shared_from_this(), request = std::move(request),
                 completionHandler = std::move(completionHandler), stopping = std::move(stopping)]() mutable {
    self->runAttempt(std::move(request), std::move(completionHandler), std::move(stopping));
  });
}

void LFODownloadManager::runAttempt(LFODownloadRequest request, CompletionHandler completionHandler,
                                    StopProbe stopping) {
  if (stopRequested(stopping)) {
    Log::info([&] { return "Stopping: no download task for request " + request.description(); });
    return completionHandler(request, Cancelled());
  }
  Log::info([&] { return "Creating download task for request " + request.description(); });
  auto task = LFODownloadTask::init(
      request, [self = shared_from_this(), completionHandler, stopping](const LFODownloadRequest& attempt,
                                                                        std::optional<LFODownloadError> error) {
        if (!error) return completionHandler(attempt, LFODownloadTaskResult{});
        Log::error([&] { return "LFO Download Task failed: " + Describe(*error); });
        if (attempt.attemptNumber < maxAttempts && !self->stopRequested(stopping)) {
          LFODownloadRequest retry = attempt;
          ++retry.attemptNumber;
          return self->enqueueDownload(std::move(retry), completionHandler, stopping);
        }
        completionHandler(attempt, LFODownloadTaskResult::init(error));
      });
  task->setTimeout(taskTimeout_.load());
  {
    std::lock_guard lock(currentLock_);
    current_ = task;
  }
  task->resume();
  // A stop() that came before current_ was set found nothing to cancel: look again.
  if (stopped_.load()) task->cancel();
  Log::info([&] { return "Waiting for download task to complete for " + request.description(); });
  // The manager's queue waits below, so the stop probe is asked on the global queue.
  auto watch = StopWatch::Start(Platform::Dispatch::GlobalQueue(), std::move(stopping),
                                [weak = std::weak_ptr<LFODownloadTask>(task)] {
                                  if (auto running = weak.lock()) running->cancel();
                                });
  task->group().Wait();
  if (watch) watch->end();
  std::lock_guard lock(currentLock_);
  current_.reset();
}

}  // namespace LFO
