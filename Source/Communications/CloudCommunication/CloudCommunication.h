#pragma once
// The component that carries the kernel's telemetry to the cloud and the cloud's events back to the
// kernel. The core makes one, as a configurable singleton that is both event source and receiver; it
// owns the cloud context, the kernel connection and the message store. One processing loop keeps at
// most one cloud session alive, sends the store's due records over it in passes of 25, and reconnects
// after failures with the session's back-off; one receive chain per session reads the cloud's
// messages. Kernel entries arrive from the kernel connection's reader through processKernelMessage.
//
// start and stop run one at a time on their own queue and pair up; the last stop returns once the kernel reader and the
// processing loop have ended (it waits for the loop itself, so no wake-up can be lost and a start that
// follows never finds a loop still running). A peer that does not take the last pass's writes holds
// stop up for kStopGraceSeconds at most: the session is then cancelled, and what the write carried
// stays stored, as after any failed send.
//
// A session is ended once, by whichever comes first: the loop (after a failed send, a failed stream or
// at its end), its receive chain (when receiving fails), or stop. Whoever comes later leaves it alone,
// so the late clean-up of a session never touches the state and back-off of the one that replaced it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/KernelConnection/KernelConnection.h"
#include "Source/Communications/MessageStore/MessageStore.h"
#include "Source/Communications/Session/CloudSession.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

namespace Communications {

class CloudCommunication final : public QVFComponent,
                                 public QVFEventReceiverProtocol,
                                 public QVFEventSourceProtocol,
                                 public QVFConfigProtocol,
                                 public KernelConnectionMessageProcessor,
                                 public std::enable_shared_from_this<CloudCommunication> {
  struct Key {};

 public:
  enum class Error : std::uint8_t { unableToCreateTask, unableToConnect, taskIsInvalid, timeoutLimit };
  enum class ProcessingState : std::uint8_t { stopped, running };

  static constexpr const char* kStartStopQueueLabel = "com.quorvantine.morvekd.cloudCommunication.StartStop";
  static constexpr const char* kProcessingQueueLabel = "com.quorvantine.morvekd.cloudCommunication.Processing";
  static constexpr const char* kReceiveQueueLabel = "com.quorvantine.morvekd.cloudCommunication.Receive";
  static constexpr std::uint64_t kProcessingBatchCount = 25;
  static constexpr std::uint64_t kProcessingDelaySeconds = 30;
  static constexpr std::int64_t kRetryLimit = 10;  // highest retry count at which a record is still sent
  static constexpr std::int64_t kErrorLimit = 5;   // highest error count at which a record is still sent
  static constexpr std::uint64_t kSendTimeoutLimit = 10;
  static constexpr std::uint64_t kReceiveTimeoutLimit = 10;
  // Messages one block of the receive queue takes at most.
  static constexpr std::size_t kReceiveBurstLimit = 256;
  // How long stop lets the last pass write before it cancels the session.
  static constexpr std::uint64_t kStopGraceSeconds = 1;

  // Makes a session for the context (none when it cannot be made). The default makes a
  // CloudSessionStreamTask; tests give their own.
  using SessionFactory = std::function<std::shared_ptr<CloudSession>(const std::shared_ptr<CloudContext>&)>;
  // Hands a newly assigned agent id to the kernel; the default calls the kernel gateway.
  using AgentIdSink = std::function<std::expected<void, std::string>(const UuidBytes&)>;

  struct Parts {
    SessionFactory makeSession;
    AgentIdSink updateAgentID;
  };

  // The component for the core's configuration context; it becomes the process-wide instance.
  static std::shared_ptr<CloudCommunication> initWithContext(void* configurationContext);
  static std::shared_ptr<CloudCommunication> initWithContext(void* configurationContext, Parts parts);
  CloudCommunication(Key, void* configurationContext, Parts parts);
  ~CloudCommunication() override;

  // The process-wide instance (the last one made), or none; clearShared lets it go (tests, shutdown).
  static std::shared_ptr<CloudCommunication> shared();
  static void clearShared();

  // Starts the kernel reader and the processing loop and answers true. Starts and stops pair up: the
  // component runs until every start has had its stop (the buses of two configurations hold it
  // during a reload).
  bool start() override;
  // Gives one start back; the last one ends the reader, the loop and its session. Always true.
  bool stop() override;
  // `data` is the communication record of the configuration being applied (the size is not needed:
  // the record is read through the configuration, which bounds every link).
  void updateConfig(const std::uint8_t* data, std::uint64_t size) override;
  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;
  void processKernelMessage(std::uint32_t eventType, Bytes payload) override;
  // The statistics text: the context, the store, the statistics and the communications-bridge table.
  std::string informationAndStatistics() const;

  // The verdict on one record handed out by a pass over `session`. A send error other than a time-out
  // is left in `passError` (replacing an earlier one).
  RecordAction execute(CloudSession& session, const CloudProtoMessage& message, std::uint64_t retryCount,
                       std::uint64_t errorCount, std::optional<CloudSessionError>& passError);
  // The verdicts on a batch a pass hands out, as execute gives them one by one, with the messages
  // written together: records over a limit are dropped unsent, the others go out in one
  // CloudSession::sendAll. The first record whose message was not written gets that error's verdict
  // and ends the batch; the records behind it get none (they stay due for the next pass).
  void executeBatch(CloudSession& session, std::span<const MessageRecord* const> batch,
                    std::vector<RecordAction>& verdicts, std::optional<CloudSessionError>& passError);

  const std::shared_ptr<CloudContext>& context() const { return context_; }
  const std::shared_ptr<MessageStore>& messageStore() const { return messageStore_; }
  const std::shared_ptr<KernelConnection>& kernelConnection() const { return kernelConnection_; }
  std::int64_t toKernelCount() const { return toKernelCount_.load(std::memory_order_relaxed); }
  std::int64_t fromKernelCount() const { return fromKernelCount_.load(std::memory_order_relaxed); }
  bool started() const;

 private:
  struct SentTally;
  class LiveSession;

  // The verdict on a record sent over the session (`failure`: why its message was not written); what it
  // adds to the statistics goes to `tally`.
  RecordAction verdictAfterSend(const CloudProtoMessage& message, std::uint64_t retryCount,
                                const std::optional<CloudSessionError>& failure,
                                std::optional<CloudSessionError>& passError, SentTally& tally);
  // A record sent more than the retry limit or failed more than the error limit is dropped unsent.
  RecordAction dropOverLimit();

  void processingLoop();
  std::expected<std::shared_ptr<CloudSession>, Error> setUpConnection();
  void receiveNext(std::shared_ptr<LiveSession> live);
  // Receives the next message and, after it, the messages already read that follow it, up to
  // kReceiveBurstLimit; the acknowledgements among them go to the store together (ahead of any other
  // message, and before waiting for more). True to go on receiving.
  bool receiveSome(CloudSession& session);
  // Hands the acknowledged transaction ids to the store as one operation and empties the list.
  void applyAcknowledgements(std::vector<std::uint64_t>& transactionIDs);
  // The receive handler: true to go on receiving.
  bool handleReceived(ReceiveResult received);

  std::shared_ptr<CloudContext> context_;
  std::shared_ptr<Platform::Dispatch::Queue> startStopQueue_;
  bool started_ = false;      // start/stop queue only
  std::uint32_t starts_ = 0;  // starts not yet given back; start/stop queue only
  std::shared_ptr<KernelConnection> kernelConnection_;
  Platform::Dispatch::Semaphore connectingSemaphore_;
  std::shared_ptr<Platform::Dispatch::Queue> processingQueue_;
  Platform::Dispatch::Semaphore processingSemaphore_;
  std::atomic<ProcessingState> processingState_{ProcessingState::stopped};
  Platform::Dispatch::Group loopGroup_;  // entered while a processing loop runs
  std::shared_ptr<MessageStore> messageStore_;
  std::shared_ptr<Platform::Dispatch::Queue> receiveQueue_;
  Platform::Dispatch::Group receiveChains_;  // entered while a session's receive chain runs
  std::atomic<std::int64_t> toKernelCount_{0};
  std::atomic<std::int64_t> fromKernelCount_{0};
  Parts parts_;
  // The session being connected, so that stop can cut a handshake short, and the connected one, so
  // that stop can cut a write the peer does not take.
  std::mutex sessionLock_;
  std::shared_ptr<CloudSession> connecting_;
  std::shared_ptr<LiveSession> current_;
};

// The "Communications Bridge" table of the statistics text, from the kernel's sent and received
// counters (none when the kernel call failed) and the component's own.
std::string CommunicationsBridgeTable(std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel,
                                      std::int64_t toKernel, std::int64_t fromKernel);

}  // namespace Communications
