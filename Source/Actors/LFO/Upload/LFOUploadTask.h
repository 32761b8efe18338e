#pragma once
// One attempt to upload one file over the put protocol: connect, request, payload, each answer read
// and checked, and exactly one result handed to the completion handler, after the stream was
// invalidated. The task never retries; the manager decides what follows. Every step after resume()
// runs in a completion of the stream (sends on its send queue, receives on its session's callback
// queue), and only starts in the completion of the step before, so the steps never overlap. The task
// lives as long as a pending stream operation holds it. cancel() ends the attempt from outside (a stop):
// the stream is invalidated and the file's bounded reader and lease wait stopped, so the step under way
// fails at once (a read of the file that stalls, or a wait for a lease on it, included), and the attempt
// is reported failed with kStoppedStatus whatever that step failed with.
//
// A file another process holds a lease on is waited for in the receive completion that opens it, on the
// stream's own callback queue: the wait holds this attempt (and one of the owner's few lease waits of the
// process), as a slow read of its file would, and no other upload or queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"
#include "Source/Actors/LFO/StopWatch.h"
#include "Source/Actors/LFO/Upload/LFOUploadFile.h"
#include "Source/Actors/LFO/Upload/LFOUploadResult.h"

namespace LFO {

class LFOUploadTask : public std::enable_shared_from_this<LFOUploadTask> {
  struct Key {};

 public:
  using CompletionHandler = std::function<void(LFOUploadResult)>;

  // The task of one attempt over `stream` (made from the request context's configuration, not
  // started). Without a stream the attempt ends at once with newConnectSendError.
  static std::shared_ptr<LFOUploadTask> make(LFOUploadRequest request, CompletionHandler completionHandler,
                                             std::shared_ptr<LFOSessionStreamTask> stream);
  LFOUploadTask(Key, LFOUploadRequest request, CompletionHandler completionHandler,
                std::shared_ptr<LFOSessionStreamTask> stream);

  // Starts the attempt and returns at once.
  void resume();
  // Ends the attempt from any thread (see above); only the first call acts, and none after the end.
  void cancel();
  // Has `watch` ended when the attempt ends, before the result is handed on. Before resume().
  void endWithAttempt(std::shared_ptr<StopWatch> watch) { watch_ = std::move(watch); }

  const LFOUploadRequest& request() const { return request_; }
  const std::shared_ptr<LFOSessionStreamTask>& stream() const { return stream_; }

 private:
  void receiveConnectResponse();
  void sendPutRequest(FileSizeAndHash prepared);
  void receivePutResponse(FileSizeAndHash prepared);
  void sendPayload(const LFOPutResponseOK& ok, const FileSizeAndHash& prepared);
  void receivePutPayloadResponse(std::uint64_t uploadID, SHA256Hash hash, std::uint32_t size);
  // Ends the attempt with `failed` (no hash) and `status`.
  void complete(LFOUploadExtendedStatus status);
  // Invalidates the stream, then hands `result` on; once.
  void finish(LFOUploadResult result);

  const LFOUploadRequest request_;
  const CompletionHandler completionHandler_;
  const std::shared_ptr<LFOSessionStreamTask> stream_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<StopWatch> watch_;  // set before resume(), so before any end
  // Opens and reads the plain file within ChunkedFileReader::kReadBound; stopped by cancel().
  const std::shared_ptr<BoundedRead::Reader> fileReader_;
  // Waits for a lease on the plain file; stopped by cancel().
  Files::LeaseWaits fileLeases_;
};

}  // namespace LFO
