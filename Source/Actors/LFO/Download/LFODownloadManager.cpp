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

void LFODownloadManager::download(LFODownloadRequest request, CompletionHandler completionHandler) {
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
  enqueueDownload(std::move(request), std::move(completionHandler));
}

void LFODownloadManager::enqueueDownload(LFODownloadRequest request, CompletionHandler completionHandler) {
  queue_->Async([self = shared_from_this(), request = std::move(request),
                 completionHandler = std::move(completionHandler)]() mutable {
    Log::info([&] { return "Creating download task for request " + request.description(); });
    auto task = LFODownloadTask::init(
        request, [self, completionHandler](const LFODownloadRequest& attempt, std::optional<LFODownloadError> error) {
          if (!error) return completionHandler(attempt, LFODownloadTaskResult{});
          Log::error([&] { return "LFO Download Task failed: " + Describe(*error); });
          if (attempt.attemptNumber < maxAttempts) {
            LFODownloadRequest retry = attempt;
            ++retry.attemptNumber;
            return self->enqueueDownload(std::move(retry), completionHandler);
          }
          completionHandler(attempt, LFODownloadTaskResult::init(error));
        });
    task->setTimeout(self->taskTimeout_.load());
    task->resume();
    Log::info([&] { return "Waiting for download task to complete for " + request.description(); });
    task->group().Wait();
  });
}

}  // namespace LFO
