#include "Source/Communications/CloudCommunication/CloudCommunication.h"

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Source/Communications/EventList/EventList.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"

namespace Communications {
namespace {

std::mutex gSharedLock;
std::shared_ptr<CloudCommunication> gShared;

std::uint64_t Deadline(std::uint64_t seconds) {
  return Platform::CurrentClock().DeadlineAfter(Platform::TicksFromSeconds(seconds));
}

// A message larger than its type allows, read past on the stream.
bool IsReadPast(const CloudSessionError& error) {
  const auto* own = std::get_if<CloudSessionStreamTaskError>(&error);
  return own != nullptr && own->kind == CloudSessionStreamTaskError::Case::tooLarge;
}

std::string Describe(CloudCommunication::Error error) {
  switch (error) {
    case CloudCommunication::Error::unableToCreateTask:
      return "unableToCreateTask";
    case CloudCommunication::Error::unableToConnect:
      return "unableToConnect";
    case CloudCommunication::Error::taskIsInvalid:
      return "taskIsInvalid";
    case CloudCommunication::Error::timeoutLimit:
      return "timeoutLimit";
  }
  return "unknown";
}

// One cell of the bridge table: exactly 9 characters, cut or filled with blanks on the right.
std::string Cell(const std::string& text) {
  std::string cell = text.substr(0, 9);
  cell.resize(9, ' ');
  return cell;
}

CloudCommunication::Parts WithDefaults(CloudCommunication::Parts parts) {
  if (!parts.makeSession) {
    parts.makeSession = [](const std::shared_ptr<CloudContext>& context) -> std::shared_ptr<CloudSession> {
      return CloudSessionStreamTask::init(context);
    };
  }
  if (!parts.updateAgentID) {
    parts.updateAgentID = [](const UuidBytes& agentID) -> std::expected<void, std::string> {
      auto updated = KernelExtension::shared()->updateAgentID(agentID);
      if (!updated) return std::unexpected(updated.error().description());
      return {};
    };
  }
  return parts;
}

}  // namespace

// One connected session, shared by the loop and its receive chain (and seen by stop).
class CloudCommunication::LiveSession {
 public:
  explicit LiveSession(std::shared_ptr<CloudSession> session) : session_(std::move(session)) {}
  CloudSession& session() const { return *session_; }
  // Ends the session (which moves the context's state and back-off) when nobody has yet; true for the
  // caller that did.
  bool end() {
    if (ended_.exchange(true)) return false;
    session_->invalidateAndCancel();
    return true;
  }
  // Ended by anyone: the stream may not report its cancellation at once.
  bool ended() const { return ended_.load(); }

 private:
  const std::shared_ptr<CloudSession> session_;
  std::atomic<bool> ended_{false};
};

std::string CommunicationsBridgeTable(std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel,
                                      std::int64_t toKernel, std::int64_t fromKernel) {
  if (!kernel) return "Failed to get communications statistics\n";
  const std::string gap(6, ' ');
  return "Communications Bridge       " + Cell("kernel") + gap + Cell("user") + "\n    Sent                    " +
         Cell(std::to_string(kernel->first)) + gap + Cell(std::to_string(toKernel)) + "\n    Received                " +
         Cell(std::to_string(kernel->second)) + gap + Cell(std::to_string(fromKernel)) + "\n";
}

CloudCommunication::CloudCommunication(Key, void* configurationContext, Parts parts)
    : QVFComponent(configurationContext),
      context_(std::make_shared<CloudContext>(CloudCommunicationStatistics::init())),
      startStopQueue_(Platform::Dispatch::Queue::CreateSerial(kStartStopQueueLabel)),
      kernelConnection_(KernelConnection::init()),
      processingQueue_(Platform::Dispatch::Queue::CreateSerial(kProcessingQueueLabel)),
      messageStore_(std::make_shared<MessageStore>()),
      receiveQueue_(Platform::Dispatch::Queue::CreateSerial(kReceiveQueueLabel)),
      parts_(WithDefaults(std::move(parts))) {}

CloudCommunication::~CloudCommunication() = default;

std::shared_ptr<CloudCommunication> CloudCommunication::initWithContext(void* configurationContext) {
  return initWithContext(configurationContext, Parts{});
}

std::shared_ptr<CloudCommunication> CloudCommunication::initWithContext(void* configurationContext, Parts parts) {
  auto component = std::make_shared<CloudCommunication>(Key{}, configurationContext, std::move(parts));
  std::shared_ptr<CloudCommunication> earlier;
  {
    std::lock_guard lock(gSharedLock);
    earlier = std::exchange(gShared, component);
  }
  return component;  // `earlier` is released outside the lock
}

std::shared_ptr<CloudCommunication> CloudCommunication::shared() {
  std::lock_guard lock(gSharedLock);
  return gShared;
}

void CloudCommunication::clearShared() {
  std::shared_ptr<CloudCommunication> released;
  {
    std::lock_guard lock(gSharedLock);
    released = std::move(gShared);
  }
}

bool CloudCommunication::started() const {
  bool result = false;
  startStopQueue_->Sync([&] { result = started_; });
  return result;
}

bool CloudCommunication::start() {
  bool result = false;
  startStopQueue_->Sync([&] {
    result = true;
    // The component is one object for the process: during a reload the next configuration's bus starts
    // it before the retired one's bus stops it. Only the first start starts it.
    if (starts_++ != 0) return;
    started_ = true;
    kernelConnection_->setProcessor(shared_from_this());
    kernelConnection_->establish();
    processingState_ = ProcessingState::running;
    loopGroup_.Enter();
    processingQueue_->Async([weak = weak_from_this(), group = loopGroup_]() mutable {
      if (auto self = weak.lock()) self->processingLoop();
      group.Leave();
    });
    processingSemaphore_.Signal();
  });
  return result;
}

bool CloudCommunication::stop() {
  startStopQueue_->Sync([&] {
    // While another start still holds it (the next configuration's bus), a stop only gives one back.
    if (starts_ > 1) {
      --starts_;
      return;
    }
    starts_ = 0;
    if (!started_) return;
    kernelConnection_->terminate();
    processingState_ = ProcessingState::stopped;
    // Wake the loop whichever way it waits, and cut a handshake under way short; then wait for the loop
    // itself to end (a connected loop makes one last pass over the store first).
    processingSemaphore_.Signal();
    connectingSemaphore_.Signal();
    {
      std::lock_guard lock(sessionLock_);
      if (connecting_) connecting_->invalidateAndCancel();
    }
    if (!loopGroup_.Wait(Deadline(kStopGraceSeconds))) {
      // The peer does not take what the pass writes: cancelling the session fails the write, and its
      // records stay stored.
      std::shared_ptr<LiveSession> live;
      {
        std::lock_guard lock(sessionLock_);
        live = current_;
      }
      if (live) live->end();
      loopGroup_.Wait();
    }
    // The loop cancelled its session on the way out, so its receive chain ends; wait for it, so
    // nothing of this run still works (or holds the component) after stop returns.
    receiveChains_.Wait();
    kernelConnection_->setProcessor(nullptr);
    started_ = false;
  });
  return true;
}

void CloudCommunication::updateConfig(const std::uint8_t* data, std::uint64_t) {
  const ConfigurationManager::ConfigReader* configuration = ConfigurationManager::ConfigurationBeingApplied();
  std::shared_ptr<QVCommsConfiguration> comms;
  if (configuration != nullptr && data != nullptr) {
    ConfigurationManager::ConfigurableEntry entry;
    entry.record = data;
    entry.recordSize = ConfigurationManager::kCommunicationRecordSize;
    comms = QVCommsConfiguration::initWithConfiguration(*configuration, entry);
  }
  if (comms == nullptr) {
    Log::error("Failed to read the communications configuration", "updateConfig(_:size:)");
    return;
  }
  context_->setConfig(comms);
  connectingSemaphore_.Signal();
  if (comms->maxLogSize() != 0) messageStore_->setMaxCapacity(comms->maxLogSize());
}

void CloudCommunication::processEvent(const std::shared_ptr<QVEvent>&, const std::shared_ptr<QVFEventBus>&,
                                      std::uint32_t) {}

void CloudCommunication::processKernelMessage(std::uint32_t eventType, Bytes payload) {
  fromKernelCount_.fetch_add(1, std::memory_order_relaxed);
  const bool highPriority = EventList::IsHighPriority(eventType);
  if (!messageStore_->addEvent(eventType, std::move(payload), highPriority)) {
    context_->statistics()->eventActivity(EventAction::droppedFullMessageStore(), 1);
    return;
  }
  processingSemaphore_.Signal();
}

std::string CloudCommunication::informationAndStatistics() const {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel;
  if (auto counters = KernelExtension::shared()->communicationsBridgeStatistics()) {
    kernel.emplace(counters->sent, counters->received);
  }
  return context_->displayString() + messageStore_->displayString() + context_->statistics()->displayString() +
         CommunicationsBridgeTable(kernel, toKernelCount(), fromKernelCount());
}

// --- Processing loop ------------------------------------------------------------------------------

void CloudCommunication::processingLoop() {
  if (processingState_ != ProcessingState::running) return;
  std::shared_ptr<LiveSession> live;
  const auto drop = [&] {
    {
      std::lock_guard lock(sessionLock_);
      current_.reset();
    }
    live.reset();
  };
  do {
    // Connected, wait for work; without a session, wait out the back-off. A session that its receive
    // chain has ended is replaced at once: the back-off is for failed connection attempts, and the
    // chain's wake-up may have come before this wait began. The loop goes by the session it holds,
    // not by the context's state, which the chain's clean-up changes while the loop still holds it.
    if (live == nullptr) {
      const std::int64_t delay = context_->delay;
      connectingSemaphore_.Wait(Deadline(static_cast<std::uint64_t>(std::max<std::int64_t>(delay, 0))));
    } else if (!live->ended()) {
      processingSemaphore_.Wait(Deadline(kProcessingDelaySeconds));
    }
    // A stop while not connected ends the loop here instead of starting a connection it would not use.
    if (live == nullptr && processingState_ != ProcessingState::running) break;

    if (live == nullptr) {
      auto made = setUpConnection();
      if (!made) {
        Log::error([&] { return "Failed to establish connection: " + Describe(made.error()); });
      } else {
        live = std::make_shared<LiveSession>(std::move(*made));
        {
          std::lock_guard lock(sessionLock_);
          current_ = live;
        }
        receiveChains_.Enter();
        receiveNext(live);
      }
      continue;
    }

    // One pass serves every wake-up already signalled: each stored record was submitted to the store
    // before its signal, so the pass (which runs after everything submitted to the store) finds them
    // all, and a full batch signals the next pass itself; a receive chain that ended marked its session
    // ended before signalling, which the check below then sees. Without this, a burst of n events makes
    // n passes of which most find nothing new.
    while (processingSemaphore_.TryWait()) {
    }
    // The failures of step 4b: the stream has failed or was ended (taskIsInvalid), a send failed, or
    // ten send time-outs in a row (timeoutLimit).
    bool failed = live->ended() || live->session().taskError().has_value();
    if (!failed) {
      // The pass's records are written together, one wait for the batch instead of one per record.
      std::optional<CloudSessionError> sendError;
      const std::uint64_t handedOut = messageStore_->processBatch(
          kProcessingBatchCount, [&](std::span<const MessageRecord* const> batch, std::vector<RecordAction>& verdicts) {
            executeBatch(live->session(), batch, verdicts, sendError);
          });
      if (sendError || context_->sendTimeoutCount >= kSendTimeoutLimit) {
        failed = true;
      } else if (handedOut == kProcessingBatchCount) {
        processingSemaphore_.Signal();
      }
    }
    if (failed) {
      context_->statistics()->cloudActivity(CloudAction::connectFailure);
      live->end();
      connectingSemaphore_.Signal();
      drop();
    }
  } while (processingState_ == ProcessingState::running);
  if (live) {
    live->end();
    drop();
  }
}

std::expected<std::shared_ptr<CloudSession>, CloudCommunication::Error> CloudCommunication::setUpConnection() {
  context_->statistics()->cloudActivity(CloudAction::connecting);
  auto session = parts_.makeSession(context_);
  if (session == nullptr) return std::unexpected(Error::unableToCreateTask);
  {
    std::lock_guard lock(sessionLock_);
    connecting_ = session;
  }
  auto connected = processingState_ == ProcessingState::running
                       ? session->connect()
                       : std::expected<UuidBytes, CloudSessionError>(
                             std::unexpected(CloudSessionStreamTaskError::failedToConnect()));
  {
    std::lock_guard lock(sessionLock_);
    connecting_.reset();
  }
  if (!connected) {
    session->invalidateAndCancel();
    context_->statistics()->cloudActivity(CloudAction::connectFailure);
    return std::unexpected(Error::unableToConnect);
  }
  context_->statistics()->cloudActivity(CloudAction::connected);
  AgentInfo::shared().setAgentID(*connected);
  if (auto updated = parts_.updateAgentID(*connected); !updated) {
    Log::error([&] { return "Failed to update agent ID: " + updated.error(); });
  }
  return session;
}

namespace {

bool OverLimit(std::uint64_t retryCount, std::uint64_t errorCount) {
  return retryCount > static_cast<std::uint64_t>(CloudCommunication::kRetryLimit) ||
         errorCount > static_cast<std::uint64_t>(CloudCommunication::kErrorLimit);
}

}  // namespace

// What the messages of a pass (or of one send) add to the statistics, recorded once at its end instead of
// once per message: the statistics take each record through a lock and their queue.
struct CloudCommunication::SentTally {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> eventsSent;  // event type, first sends of it
  std::uint64_t eventsResent = 0;
  std::uint64_t acknowledgementsSent = 0;
  std::uint64_t acknowledgementsResent = 0;

  void AddEventSent(std::uint32_t eventType) {
    for (auto& [type, count] : eventsSent) {
      if (type == eventType) {
        ++count;
        return;
      }
    }
    eventsSent.emplace_back(eventType, 1);
  }

  void Record(CloudCommunicationStatistics& statistics) const {
    for (const auto& [type, count] : eventsSent) statistics.eventActivity(EventAction::sent(type), count);
    if (eventsResent != 0) statistics.eventActivity(EventAction::resent(), eventsResent);
    if (acknowledgementsSent != 0) {
      statistics.acknowledgementActivity(AcknowledgementAction::sent, acknowledgementsSent);
    }
    if (acknowledgementsResent != 0) {
      statistics.acknowledgementActivity(AcknowledgementAction::resent, acknowledgementsResent);
    }
  }
};

RecordAction CloudCommunication::dropOverLimit() {
  context_->statistics()->eventActivity(EventAction::droppedResendLimit(), 1);
  return RecordAction::remove;
}

RecordAction CloudCommunication::execute(CloudSession& session, const CloudProtoMessage& message,
                                         std::uint64_t retryCount, std::uint64_t errorCount,
                                         std::optional<CloudSessionError>& passError) {
  if (OverLimit(retryCount, errorCount)) return dropOverLimit();
  auto sent = session.send(message);
  SentTally tally;
  const RecordAction action = verdictAfterSend(
      message, retryCount, sent ? std::nullopt : std::optional(std::move(sent.error())), passError, tally);
  tally.Record(*context_->statistics());
  return action;
}

void CloudCommunication::executeBatch(CloudSession& session, std::span<const MessageRecord* const> batch,
                                      std::vector<RecordAction>& verdicts,
                                      std::optional<CloudSessionError>& passError) {
  std::vector<const CloudProtoMessage*> messages;
  messages.reserve(batch.size());
  for (const MessageRecord* record : batch) {
    if (!OverLimit(record->retryCount, record->errorCount)) messages.push_back(record->message.get());
  }
  const CloudSession::SendAllResult result =
      messages.empty() ? CloudSession::SendAllResult{} : session.sendAll(messages);
  std::size_t position = 0;  // of the record's message among those sent
  SentTally tally;
  for (const MessageRecord* record : batch) {
    if (OverLimit(record->retryCount, record->errorCount)) {
      verdicts.push_back(dropOverLimit());
      continue;
    }
    const bool written = position++ < result.written;
    const RecordAction action =
        verdictAfterSend(*record->message, record->retryCount, written ? std::nullopt : result.error, passError, tally);
    verdicts.push_back(action);
    if (action == RecordAction::keepOnError) break;
  }
  tally.Record(*context_->statistics());
}

RecordAction CloudCommunication::verdictAfterSend(const CloudProtoMessage& message, std::uint64_t retryCount,
                                                  const std::optional<CloudSessionError>& failure,
                                                  std::optional<CloudSessionError>& passError, SentTally& tally) {
  if (failure) {
    if (IsTimeout(*failure)) {
      context_->sendTimeoutCount.fetch_add(1, std::memory_order_relaxed);
      context_->statistics()->cloudActivity(CloudAction::timeout);
      return RecordAction::keepOnError;
    }
    Log::error([&] { return "Error while trying to send message: " + Communications::Describe(*failure); });
    passError = *failure;
    return RecordAction::keepOnError;
  }
  context_->sendTimeoutCount.store(0, std::memory_order_relaxed);
  if (const auto* event = message.As<CloudProtoEvent>()) {
    if (retryCount != 0) {
      ++tally.eventsResent;
    } else {
      tally.AddEventSent(event->eventType);
    }
    return RecordAction::keep;
  }
  if (message.As<CloudProtoEventAck>() != nullptr) {
    ++(retryCount != 0 ? tally.acknowledgementsResent : tally.acknowledgementsSent);
    return RecordAction::remove;
  }
  Log::error([&] { return "Unexpected message: " + message.Description(); });
  return RecordAction::keep;
}

// --- Receive chain --------------------------------------------------------------------------------

void CloudCommunication::receiveNext(std::shared_ptr<LiveSession> live) {
  receiveQueue_->Async([weak = weak_from_this(), live = std::move(live), chains = receiveChains_]() mutable {
    {
      auto self = weak.lock();
      if (self == nullptr) {
        chains.Leave();
        return;
      }
      const bool goOn = self->receiveSome(live->session());
      if (goOn && self->context_->receiveTimeoutCount < kReceiveTimeoutLimit) {
        self->receiveNext(live);  // the chain goes on
        return;
      }
      // A session the loop ended already is left alone: the loop may have connected again meanwhile.
      // The next session's chain starts only after this block, so the count is this session's.
      live->end();
      self->context_->receiveTimeoutCount = 0;
      self->processingSemaphore_.Signal();
    }
    // Left only once this block holds nothing of the component, so a stop waiting for the chain
    // leaves no work (and no last reference) behind on this queue.
    chains.Leave();
  });
}

bool CloudCommunication::receiveSome(CloudSession& session) {
  // Each completion runs on the session's own queue (or here, when the bytes were there already) and
  // hands the result over; it comes exactly once (a cancelled session completes with its cancellation).
  struct Handoff {
    std::mutex lock;
    std::optional<ReceiveResult> result;
  };
  auto handoff = std::make_shared<Handoff>();
  Platform::Dispatch::Semaphore received;
  std::vector<std::uint64_t> acknowledged;
  for (std::size_t count = 0;; ++count) {
    session.receiveHeader([handoff, received](ReceiveResult result) mutable {
      {
        std::lock_guard lock(handoff->lock);
        handoff->result.emplace(std::move(result));
      }
      received.Signal();
    });
    std::optional<ReceiveResult> result;
    {
      std::lock_guard lock(handoff->lock);
      result.swap(handoff->result);
    }
    if (result) {
      received.Wait();  // signalled already: takes the signal
    } else {
      // Not there yet: what was gathered goes to the store before this queue waits.
      applyAcknowledgements(acknowledged);
      received.Wait();
      std::lock_guard lock(handoff->lock);
      result.swap(handoff->result);
    }
    const CloudProtoEventAck* ack = *result ? (**result)->As<CloudProtoEventAck>() : nullptr;
    if (ack != nullptr && count + 1 < kReceiveBurstLimit) {
      context_->receiveTimeoutCount = 0;
      acknowledged.push_back(ack->txID);
      continue;
    }
    // Acknowledgements before what came after them.
    applyAcknowledgements(acknowledged);
    return handleReceived(std::move(*result));
  }
}

void CloudCommunication::applyAcknowledgements(std::vector<std::uint64_t>& transactionIDs) {
  if (transactionIDs.empty()) return;
  messageStore_->processAcknowledgements(
      std::exchange(transactionIDs, {}),
      [statistics = context_->statistics()](std::uint64_t removed, std::uint64_t ignored) {
        if (removed != 0) statistics->acknowledgementActivity(AcknowledgementAction::received, removed);
        if (ignored != 0) statistics->acknowledgementActivity(AcknowledgementAction::ignored, ignored);
      });
}

bool CloudCommunication::handleReceived(ReceiveResult received) {
  const auto statistics = context_->statistics();
  if (!received) {
    if (IsTimeout(received.error())) {
      context_->receiveTimeoutCount.fetch_add(1, std::memory_order_relaxed);
      statistics->cloudActivity(CloudAction::timeout);
      return true;
    }
    if (IsReadPast(received.error())) {
      // Read and dropped whole: not written towards the kernel and not acknowledged (the cloud sends it
      // again), and the stream is still in step, so receiving goes on.
      Log::error(
          [&] { return "Dropped a message larger than allowed: " + Communications::Describe(received.error()); });
      statistics->eventActivity(EventAction::ignored(), 1);
      return true;
    }
    Log::error(
        [&] { return "An error occured while receiving messages: " + Communications::Describe(received.error()); });
    statistics->cloudActivity(CloudAction::error);
    return false;
  }
  context_->receiveTimeoutCount = 0;
  const CloudProtoMessage& message = **received;
  if (const auto* ack = message.As<CloudProtoEventAck>()) {
    messageStore_->processAcknowledgement(ack->txID, [statistics](bool removed) {
      statistics->acknowledgementActivity(removed ? AcknowledgementAction::received : AcknowledgementAction::ignored,
                                          1);
    });
    return true;
  }
  if (const auto* event = message.As<CloudProtoEvent>()) {
    statistics->eventActivity(EventAction::received(event->eventType), 1);
    // Acknowledged only once the kernel has it: an event the kernel did not take is sent again.
    if (!kernelConnection_->sendMessage(*event)) return true;
    toKernelCount_.fetch_add(1, std::memory_order_relaxed);
    if (!messageStore_->addAck(event->txID)) {
      statistics->acknowledgementActivity(AcknowledgementAction::droppedFullMessageStore, 1);
    } else {
      processingSemaphore_.Signal();
    }
    return true;
  }
  Log::error([&] { return "Received an unexpected message: " + message.Description(); });
  statistics->eventActivity(EventAction::ignored(), 1);
  return true;
}

}  // namespace Communications
