#pragma once
// Runs downloads one at a time, in the order asked, on its serial queue: each attempt is a download
// task whose end the queue waits for; a failed attempt is queued again (at the back) until the fifth,
// and only the outcome of the last attempt is reported. A target already present with the plaintext
// digest is reported at once without a connection; a target name that is not one plain file name is
// refused at once (it could never be written, and retrying it would only reach the server again).
//
// The downloads taken and not yet reported (waiting, in flight or waiting for their retry) are bounded
// in number and in the bytes their requests hold: a request past either bound is answered at once with
// refusedResult() and counted in the statistics ("Downloads Refused"), never queued. A retry is no new
// download and is never refused.
//
// A stop (stop(), or the request's stop probe answering true) ends the attempt in flight at once by
// cancelling its stream (its temporary file goes with it), starts no further attempt and no retry, and
// reports each request it ends with the cancelled error: every completion block is still called once,
// and released with whatever it holds (the delivering bus). The requests still waiting are settled
// together, with one log line for all of them. The probe is asked before each attempt and, through a
// StopWatch, every kStopPollSeconds while one runs, so a stop of the bus is noticed without a call
// from it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/Download/LFODownloadRequest.h"
#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"
#include "Source/Actors/LFO/StopWatch.h"
#include "Source/Actors/LFO/TransferBounds.h"

namespace LFO {

class LFODownloadTask;

class LFODownloadManager : public std::enable_shared_from_this<LFODownloadManager> {
  struct Key {};

 public:
  static constexpr std::uint64_t maxAttempts = 5;
  // Downloads taken and not yet reported, and the bytes their requests may hold together: one runs at
  // a time, so more waiting would only hold memory for work minutes away.
  static constexpr std::size_t kMaxDownloads = 64;
  static constexpr std::size_t kMaxDownloadBytes = 1 << 20;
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
  // Tests lower the bounds to reach them with few requests.
  void setBounds(std::size_t downloads, std::size_t bytes);

  // What a request past the bounds is answered with.
  static LFODownloadTaskResult refusedResult();
  // What a request is counted as holding while it waits: the request and its handler's share.
  static std::size_t Footprint(const LFODownloadRequest& request);

 private:
  struct Pending {
    LFODownloadRequest request;
    CompletionHandler completionHandler;
    StopProbe stopping;
  };

  // Queues `pending` (a download taken, or its retry) and the queue's turn to run it.
  void enqueue(Pending pending);
  void runNext();
  void runAttempt(Pending pending);
  // Reports `first` and every waiting download whose stop has come as cancelled, together.
  void settleStopped(Pending first);
  static void reportCancelled(std::deque<Pending> ended);
  bool stopRequested(const StopProbe& stopping) const { return stopped_.load() || (stopping && stopping()); }

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  std::atomic<double> taskTimeout_;
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<TransferBounds> bounds_;  // held by each handler too, to give its share back
  std::mutex lock_;
  std::deque<Pending> pending_;               // taken, waiting for the queue's turn
  std::shared_ptr<LFODownloadTask> current_;  // the attempt in flight, for stop()
};

}  // namespace LFO
