#pragma once
// Runs downloads one at a time, in the order asked, on its serial queue: each attempt is a download
// task whose end the queue waits for; a failed attempt is queued again (at the back) until the fifth,
// and only the outcome of the last attempt is reported. A target already present with the plaintext
// digest is reported at once without a connection; a target name that is not one plain file name is
// refused at once (it could never be written, and retrying it would only reach the server again).
//
// There is no cancel: queued attempts run to their end, holding the manager and the completion blocks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/Download/LFODownloadRequest.h"
#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"

namespace LFO {

class LFODownloadManager : public std::enable_shared_from_this<LFODownloadManager> {
  struct Key {};

 public:
  static constexpr std::uint64_t maxAttempts = 5;
  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.LFODownloadManager.queue";

  using CompletionHandler = std::function<void(const LFODownloadRequest&, const LFODownloadTaskResult&)>;

  static std::shared_ptr<LFODownloadManager> init();
  explicit LFODownloadManager(Key);

  // Calls `completionHandler` exactly once: before returning when the target is already present (or its
  // name is refused), else later on a download session's callback queue.
  void download(LFODownloadRequest request, CompletionHandler completionHandler);

  // The time-out each task gets: 300 s. Tests shorten it for one manager, or for every manager made
  // after the call (those the class table makes).
  void setTaskTimeout(double seconds) { taskTimeout_.store(seconds); }
  static void setDefaultTaskTimeout(double seconds);

 private:
  void enqueueDownload(LFODownloadRequest request, CompletionHandler completionHandler);

  std::shared_ptr<Platform::Dispatch::Queue> queue_;
  std::atomic<double> taskTimeout_;
};

}  // namespace LFO
