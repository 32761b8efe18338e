#pragma once
// Runs downloads one at a time, in the order asked, on its serial queue: each attempt is a download
// task whose end the queue waits for; a failed attempt is queued again (at the back) until the fifth,
// and only the outcome of the last attempt is reported. A target already present with the plaintext
// digest is reported at once without a connection; a target name that is not one plain file name is
// refused at once (it could never be written, and retrying it would only reach the server again).
//
// A stop (stop(), or the request's stop probe answering true) ends the attempt in flight at once by
// cancelling its stream (its temporary file goes with it), starts no further attempt and no retry, and
// reports each request it ends with the cancelled error: every completion block is still called once,
// and released with whatever it holds (the delivering bus). The probe is asked before each attempt and,
// through a StopWatch, every kStopPollSeconds while one runs, so a stop of the bus is noticed without a
// call from it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/Download/LFODownloadRequest.h"
#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"
#include "Source/Actors/LFO/StopWatch.h"

namespace LFO {

class LFODownloadTask;

class LFODownloadManager : public std::enable_shared_from_this<LFODownloadManager> {
  struct Key {};

 public:
  static constexpr std::uint64_t maxAttempts = 5;
  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.LFODownloadManager.queue";

  using CompletionHandler = std::function<void(const LFODownloadRequest&, const LFODownloadTaskResult&)>;
  using StopProbe = LFO::StopProbe;

  static std::shared_ptr<LFODownloadManager> init();
  explicit LFODownloadManager(Key);

  // Calls `completionHandler` exactly once: before returning when the target is already present (or its
  // name is refused), else later on a download session's callback queue.
  void download(LFODownloadRequest request, CompletionHandler completionHandler, StopProbe stopping = {});

  // Ends the attempt in flight and every queued one (each reported cancelled); later requests make no
  // connection and are reported cancelled too. Returns without waiting; safe from any thread, more
  // than once.
  void stop();

  // The time-out each task gets: 300 s. Tests shorten it for one manager, or for every manager made
  // after the call (those the class table makes).
  void setTaskTimeout(double seconds) { taskTimeout_.store(seconds); }
  static void setDefaultTaskTimeout(double seconds);

 private:
  void enqueueDownload(LFODownloadRequest request, CompletionHandler completionHandler, StopProbe stopping);
  void runAttempt(LFODownloadRequest request, CompletionHandler completionHandler, StopProbe stopping);
  bool stopRequested(const StopProbe& stopping) const { return stopped_.load() || (stopping && stopping()); }

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  std::atomic<double> taskTimeout_;
  std::atomic<bool> stopped_{false};
  std::mutex currentLock_;
  std::shared_ptr<LFODownloadTask> current_;  // the attempt in flight, for stop()
};

}  // namespace LFO
