#include "Source/Actors/LFO/Download/LFODownloadManager.h"

#include <optional>
#include <string>

#include "CoreUtils/Log.h"
#include "Source/Actors/LFO/Download/DownloadTarget.h"
#include "Source/Actors/LFO/Download/LFODownloadTask.h"
#include "Source/Core/Statistics/LossCounter.h"

namespace LFO {

namespace {

std::atomic<double> gDefaultTaskTimeout{LFODownloadTask::kTimeout};
Statistics::LossCounter gRefusedDownloads{"Downloads Refused"};

// What a waiting request holds besides its own fields: its handler, probe and queue entry.
constexpr std::size_t kPerRequestOverhead = 512;

LFODownloadTaskResult Cancelled() {
  return LFODownloadTaskResult::init(LFODownloadError(Platform::Tls::CancelledError()));
}

}  // namespace

std::shared_ptr<LFODownloadManager> LFODownloadManager::init() { return std::make_shared<LFODownloadManager>(Key{}); }

LFODownloadManager::LFODownloadManager(Key)
    : queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)),
      taskTimeout_(gDefaultTaskTimeout.load()),
      bounds_(std::make_shared<TransferBounds>(kMaxDownloads, kMaxDownloadBytes)) {}

void LFODownloadManager::setDefaultTaskTimeout(double seconds) { gDefaultTaskTimeout.store(seconds); }

void LFODownloadManager::setBounds(std::size_t downloads, std::size_t bytes) { bounds_->set(downloads, bytes); }

LFODownloadTaskResult LFODownloadManager::refusedResult() {
  return {Communications::NtStatus::unsuccessful, "Refused: too many downloads waiting", 0};
}

std::size_t LFODownloadManager::Footprint(const LFODownloadRequest& request) {
  return sizeof(LFODownloadRequest) + kPerRequestOverhead + request.downloadServer.size() +
         request.downloadPath.size() + request.targetFileName.size() + request.encryptedSHA256.size() +
         request.plaintextSHA256.size() + request.context.qvPath.size();
}

void LFODownloadManager::download(LFODownloadRequest request, CompletionHandler completionHandler, StopProbe stopping) {
  Log::info([&] { return "Received request " + request.description(); });
  if (!IsPlainFileName(request.targetFileName)) {
    const DownloadFileError refused{DownloadFileError::Case::invalidName, 0, request.targetFileName};
    Log::error([&] { return "Refusing download to " + Describe(refused); });
    return completionHandler(request, LFODownloadTaskResult::init(LFODownloadError(refused)));
  }
  // Nothing is queued, nor a file read, for a download that a stop would only end again.
  if (stopRequested(stopping)) return completionHandler(request, Cancelled());
  if (request.targetFileExists()) {
    Log::warn([&] { return "Target file " + request.targetFileName + " already present and matching hash"; });
    return completionHandler(request, LFODownloadTaskResult{});
  }
  const std::size_t bytes = Footprint(request);
  if (!bounds_->take(bytes, gRefusedDownloads)) {
    Log::debug([&] { return "Too many downloads waiting: refusing " + request.description(); });
    return completionHandler(request, refusedResult());
  }
  // The handler gives the download's share of the bounds back as it reports, whoever reports.
  enqueue(Pending{std::move(request),
                  [bounds = bounds_, bytes, handler = std::move(completionHandler)](
                      const LFODownloadRequest& ended, const LFODownloadTaskResult& result) {
                    bounds->release(bytes);
                    handler(ended, result);
                  },
                  std::move(stopping)});
}

void LFODownloadManager::stop() {
  stopped_.store(true);
  std::deque<Pending> waiting;
  std::shared_ptr<LFODownloadTask> current;
  {
    std::lock_guard lock(lock_);
    waiting.swap(pending_);
    current = current_;
  }
  if (current != nullptr) current->cancel();
  if (waiting.empty()) return;
  // Reported on the queue, right after the attempt in flight (cancelled, so at once), in the order
  // they were asked.
  queue_->Async(
      [waiting = std::make_shared<std::deque<Pending>>(std::move(waiting))] { reportCancelled(std::move(*waiting)); });
}

void LFODownloadManager::reportCancelled(std::deque<Pending> ended) {
  if (ended.empty()) return;
  Log::info([&] { return "Stopping: " + std::to_string(ended.size()) + " waiting downloads cancelled"; });
  const LFODownloadTaskResult cancelled = Cancelled();
  for (Pending& pending : ended) pending.completionHandler(pending.request, cancelled);
}

void LFODownloadManager::enqueue(Pending pending) {
  {
    std::lock_guard lock(lock_);
    pending_.push_back(std::move(pending));
  }
  // One turn for each entry; a turn that finds the list emptied by a stop does nothing.
  queue_->Async([self = shared_from_this()] { self->runNext(); });
}

void LFODownloadManager::runNext() {
  std::optional<Pending> next;
  {
    std::lock_guard lock(lock_);
    if (pending_.empty()) return;
    next.emplace(std::move(pending_.front()));
    pending_.pop_front();
  }
  if (stopRequested(next->stopping)) return settleStopped(std::move(*next));
  runAttempt(std::move(*next));
}

void LFODownloadManager::settleStopped(Pending first) {
  std::deque<Pending> ended;
  ended.push_back(std::move(first));
  {
    std::lock_guard lock(lock_);
    std::deque<Pending> still;
    for (Pending& pending : pending_) {
      (stopRequested(pending.stopping) ? ended : still).push_back(std::move(pending));
    }
    pending_.swap(still);
  }
  reportCancelled(std::move(ended));
}

void LFODownloadManager::runAttempt(Pending pending) {
  LFODownloadRequest& request = pending.request;
  Log::info([&] { return "Creating download task for request " + request.description(); });
  auto task = LFODownloadTask::init(
      request, [self = shared_from_this(), completionHandler = pending.completionHandler, stopping = pending.stopping](
                   const LFODownloadRequest& attempt, std::optional<LFODownloadError> error) {
        if (!error) return completionHandler(attempt, LFODownloadTaskResult{});
        Log::error([&] { return "LFO Download Task failed: " + Describe(*error); });
        if (attempt.attemptNumber < maxAttempts && !self->stopRequested(stopping)) {
          LFODownloadRequest retry = attempt;
          ++retry.attemptNumber;
          return self->enqueue(Pending{std::move(retry), completionHandler, stopping});
        }
        completionHandler(attempt, LFODownloadTaskResult::init(error));
      });
  task->setTimeout(taskTimeout_.load());
  {
    std::lock_guard lock(lock_);
    current_ = task;
  }
  task->resume();
  // A stop() that came before current_ was set found nothing to cancel: look again.
  if (stopped_.load()) task->cancel();
  Log::info([&] { return "Waiting for download task to complete for " + request.description(); });
  // The manager's queue waits below, so the stop probe is asked on the global queue.
  auto watch = StopWatch::Start(Platform::Dispatch::GlobalQueue(), std::move(pending.stopping),
                                [weak = std::weak_ptr<LFODownloadTask>(task)] {
                                  if (auto running = weak.lock()) running->cancel();
                                });
  task->group().Wait();
  if (watch) watch->end();
  std::lock_guard lock(lock_);
  current_.reset();
}

}  // namespace LFO
