#include "Source/Actors/LFO/Upload/LFOUploadManager.h"

#include <algorithm>
#include <optional>
#include <string>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/LFO/Upload/LFOUploadTask.h"
#include "Source/Core/Statistics/LossCounter.h"

namespace LFO {

namespace {

Statistics::LossCounter gRefusedUploads{"Uploads Refused"};

// What an upload holds besides its request's own fields: its handler, probe and queue entries.
constexpr std::size_t kPerUploadOverhead = 512;

}  // namespace

// A retry scheduled after the cloud's delay and not started: whoever takes it first (its work item, or
// a stop) runs or ends it; the other finds nothing.
struct LFOUploadManager::Scheduled {
  struct Upload {
    // The retry holds its manager until it is due or ended; a stop lets go at once, however long the
    // cloud's delay would still have run.
    std::shared_ptr<LFOUploadManager> manager;
    Due due;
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
  std::shared_ptr<StopWatch> watch;  // while the retry waits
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
    : queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)),
      makeStream_(std::move(makeStream)),
      bounds_(std::make_shared<TransferBounds>(kMaxUploads, kMaxUploadBytes)) {}

void LFOUploadManager::setBounds(std::size_t uploads, std::size_t bytes, std::size_t running) {
  bounds_->set(uploads, bytes);
  std::lock_guard lock(lock_);
  maxRunning_ = std::max<std::size_t>(running, 1);
}

std::size_t LFOUploadManager::Footprint(const LFOUploadRequest& request) {
  return sizeof(LFOUploadRequest) + kPerUploadOverhead + request.filename.size() +
         (request.symmetricKey ? request.symmetricKey->size() : 0) +
         (request.initializationVector ? request.initializationVector->size() : 0);
}

void LFOUploadManager::upload(LFOUploadRequest request, std::chrono::seconds delay, CompletionHandler completionHandler,
                              StopProbe stopping) {
  Log::info([&] { return "Received request:" + request.description(); });
  // Nothing is queued for an upload that a stop would only end again. (The probe is asked on the
  // manager's queue only: the caller may be the one whose stop it reports.)
  if (stopped_.load()) return completionHandler(Stopped(std::move(request)));
  const std::size_t bytes = Footprint(request);
  if (!bounds_->take(bytes, gRefusedUploads)) {
    Log::debug([&] { return "Too many uploads waiting: refusing " + request.description(); });
    return completionHandler(
        Failed{.request = std::move(request), .hash = std::nullopt, .extendedStatus = kRefusedStatus});
  }
  // The handler gives the upload's share of the bounds back as it reports, whoever reports.
  schedule(Due{std::move(request),
               [bounds = bounds_, bytes, handler = std::move(completionHandler)](LFOUploadEnding ending) {
                 bounds->release(bytes);
                 handler(std::move(ending));
               },
               std::move(stopping)},
           delay);
}

void LFOUploadManager::schedule(Due due, std::chrono::seconds delay) {
  if (delay.count() <= 0) return makeDue(std::move(due));
  auto scheduled = std::make_shared<Scheduled>();
  StopProbe stopping = due.stopping;
  scheduled->upload.emplace(Scheduled::Upload{shared_from_this(), std::move(due)});
  {
    std::lock_guard lock(lock_);
    Prune(scheduled_);
    scheduled_.push_back(scheduled);
  }
  // A stop() that walked the list before this entry was in it (one that came while an attempt's retry
  // was being decided) ended nothing here: the retry goes at once to be reported stopped, instead of
  // waiting out the cloud's delay holding the manager and what its handler holds.
  if (stopped_.load()) delay = std::chrono::seconds(0);
  queue_->AsyncAfter(Platform::TicksFromSeconds(static_cast<std::uint64_t>(delay.count())), [scheduled] {
    if (auto upload = scheduled->take()) upload->manager->makeDue(std::move(upload->due));
  });
  // A retry may wait long for the cloud's delay: a stop of the bus meanwhile ends it at once. The watch
  // ends when the retry is taken by whoever takes it.
  auto watch = StopWatch::Start(queue_, std::move(stopping), [scheduled] {
    if (auto upload = scheduled->take()) upload->due.completionHandler(Stopped(std::move(upload->due.request)));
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

void LFOUploadManager::makeDue(Due due) {
  {
    std::lock_guard lock(lock_);
    due_.push_back(std::move(due));
  }
  // A stop() that emptied the list before this entry was in it leaves it to this turn, which finds
  // the manager stopped and reports it.
  queue_->Async([self = shared_from_this()] { self->startDue(); });
}

void LFOUploadManager::startDue() {
  std::vector<Due> ended;
  std::vector<Due> starting;
  {
    std::lock_guard lock(lock_);
    // Those whose stop has come are settled together, whether or not a place is free. A stop that
    // came while the list was looked through is seen by a second look at those found running on.
    for (int look = 0; look < 2 && (look == 0 || !ended.empty()); ++look) {
      std::deque<Due> still;
      for (Due& due : due_) {
        if (stopRequested(due.stopping)) {
          ended.push_back(std::move(due));
        } else {
          still.push_back(std::move(due));
        }
      }
      due_.swap(still);
    }
    while (!due_.empty() && runningCount_ < maxRunning_) {
      starting.push_back(std::move(due_.front()));
      due_.pop_front();
      ++runningCount_;
    }
  }
  reportStopped(std::move(ended));
  for (Due& due : starting) startAttempt(std::move(due));
}

void LFOUploadManager::reportStopped(std::vector<Due> ended) {
  if (ended.empty()) return;
  Log::info([&] { return "Stopping: " + std::to_string(ended.size()) + " waiting uploads ended"; });
  for (Due& due : ended) due.completionHandler(Stopped(std::move(due.request)));
}

void LFOUploadManager::stop() {
  stopped_.store(true);
  std::vector<std::shared_ptr<Scheduled>> scheduled;
  std::vector<std::shared_ptr<LFOUploadTask>> running;
  std::vector<Due> ended;
  {
    std::lock_guard lock(lock_);
    for (const auto& entry : scheduled_) {
      if (auto item = entry.lock()) scheduled.push_back(std::move(item));
    }
    for (const auto& entry : running_) {
      if (auto task = entry.lock()) running.push_back(std::move(task));
    }
    for (Due& due : due_) ended.push_back(std::move(due));
    due_.clear();
  }
  for (auto& task : running) task->cancel();
  for (auto& item : scheduled) {
    if (auto upload = item->take()) ended.push_back(std::move(upload->due));
  }
  if (ended.empty()) return;
  // Reported on the queue, as their attempts would have been started there; the caller may be the
  // actor's end.
  queue_->Async([ended = std::make_shared<std::vector<Due>>(std::move(ended))] { reportStopped(std::move(*ended)); });
}

void LFOUploadManager::startAttempt(Due due) {
  LFOUploadRequest& request = due.request;
  Log::info([&] { return "Creating upload task for request:" + request.description(); });
  auto stream = makeStream_(request.context.config);
  auto task = LFOUploadTask::make(
      request,
      [self = shared_from_this(), completionHandler = std::move(due.completionHandler),
       stopping = due.stopping](LFOUploadResult result) {
        {
          std::lock_guard lock(self->lock_);
          --self->runningCount_;
        }
        // The place is free: the next attempt due may start (after this one's retry, if any, is due).
        self->attemptEnded(std::move(result), completionHandler, stopping);
        self->queue_->Async([self] { self->startDue(); });
      },
      std::move(stream));
  {
    std::lock_guard lock(lock_);
    Prune(running_);
    running_.push_back(task);
  }
  task->endWithAttempt(StopWatch::Start(queue_, std::move(due.stopping), [weak = std::weak_ptr<LFOUploadTask>(task)] {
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
    return schedule(Due{std::move(next), completionHandler, stopping}, std::chrono::seconds(retry->delaySec));
  }
  auto& failed = std::get<Failed>(result);
  Log::error([&] { return "LFO Upload Task failed: " + Describe(LFOUploadResult(failed)); });
  if (failed.request.attemptNumber > kLastRetriedAttempt || stopRequested(stopping)) {
    return completionHandler(std::move(failed));
  }
  LFOUploadRequest next = std::move(failed.request);
  ++next.attemptNumber;
  schedule(Due{std::move(next), completionHandler, stopping}, std::chrono::seconds(0));
}

}  // namespace LFO
