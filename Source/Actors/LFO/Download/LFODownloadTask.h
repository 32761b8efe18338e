#pragma once
// One attempt at a download: its own TLS stream to the request's server (pinned like every large-file
// stream), a get request for the whole file from offset 0, and one answer read back. A get OK is
// streamed through SHA-256 into an exclusive temporary file in the install directory and renamed over
// the target only when the digest equals both the encrypted and the plaintext SHA-256; any other end
// removes the temporary, so no partial or unchecked file is ever left under the target's name.
//
// A header is checked before anything is read after it: a message_size below 8 fails with
// failedToParseMessageHeader; an unknown magic, or a size its message type cannot have or that is above
// the type's cap (512 MiB for the file), with failedToParseMessagePayload. The time-out bounds the write
// and the header read each, and the rest of the message together.
//
// The server's port is exempted from network containment from creation until the request has been
// written (or the attempt ends). The completion handler is called exactly once, on the session's
// callback queue, after the session was cancelled; `group` is entered by resume() and left after the
// handler returned.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Tls/Session.h"
#include "Source/Actors/LFO/Digests/Digester.h"
#include "Source/Actors/LFO/Download/DownloadTarget.h"
#include "Source/Actors/LFO/Download/LFODownloadRequest.h"
#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"
#include "Source/Communications/Protocol/ReadExactly.h"

class ContainmentExemption;

namespace LFO {

class LFODownloadTask : public std::enable_shared_from_this<LFODownloadTask> {
  struct Key {};

 public:
  static constexpr double kTimeout = 300;
  static constexpr std::size_t kReadChunk = 256 * 1024;

  using CompletionHandler = std::function<void(const LFODownloadRequest&, std::optional<LFODownloadError>)>;

  // Opens the session and its (suspended) stream task to the request's server; nothing is sent yet.
  static std::shared_ptr<LFODownloadTask> init(LFODownloadRequest request, CompletionHandler completionHandler);
  LFODownloadTask(Key, LFODownloadRequest request, CompletionHandler completionHandler);
  ~LFODownloadTask();
  LFODownloadTask(const LFODownloadTask&) = delete;
  LFODownloadTask& operator=(const LFODownloadTask&) = delete;

  // Starts the conversation and returns at once.
  void resume();
  // Ends the attempt from any thread: its stream is cancelled, so the operation under way fails and the
  // handler gets the cancelled error (on the session's queue, as any other end). Only the first call acts.
  void cancel();

  Platform::Dispatch::Group group() const { return group_; }
  const LFODownloadRequest& request() const { return request_; }
  double timeout() const { return timeout_; }
  // Before resume() (tests use short time-outs).
  void setTimeout(double seconds) { timeout_ = seconds; }
  bool holdsContainmentExemption() const;

 private:
  using ReadStep = void (LFODownloadTask::*)(std::optional<std::vector<std::uint8_t>>, bool,
                                             std::optional<Platform::Tls::Error>);
  // One read of the stream, its completion handed to `step` of this task.
  void read(std::size_t minLength, std::size_t maxLength, double timeout, ReadStep step);
  void failPayloadRead(Communications::StreamReadError error);
  void written(std::optional<Platform::Tls::Error> error);
  void headerRead(std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Platform::Tls::Error> error);
  void readOffset();
  void readData();
  void dataRead(std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Platform::Tls::Error> error);
  void readOther(std::uint32_t payloadLength);
  void verifyAndCommit();
  // Seconds left of the time-out of the message's rest; none left ends the attempt.
  std::optional<double> restTimeout();
  void dropContainment();
  void finish(std::optional<LFODownloadError> error);

  LFODownloadRequest request_;
  CompletionHandler completionHandler_;
  Platform::Dispatch::Group group_;
  double timeout_ = kTimeout;
  std::shared_ptr<Platform::Tls::Session> session_;
  std::shared_ptr<Platform::Tls::StreamTask> task_;
  mutable std::mutex containmentLock_;
  std::unique_ptr<ContainmentExemption> containment_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};

  // The conversation's state; touched only by its chain of completions, one at a time.
  Communications::CloudProtoCommon header_;
  std::uint64_t restDeadline_ = 0;
  std::uint64_t dataLength_ = 0;
  std::uint64_t dataReceived_ = 0;
  std::unique_ptr<DownloadTarget> target_;
  std::unique_ptr<SHA256Hasher> hasher_;
};

}  // namespace LFO
