#include "Source/Communications/Session/CloudSessionStreamTask.h"

#include <cmath>
#include <filesystem>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Root/Root.h"
#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"
#include "Source/Morvekd/KernelExtension/ContainmentExemption.h"

namespace Communications {
namespace {

std::mutex gAnchorsLock;
std::optional<std::string> gAnchors;

// Seconds as clock ticks; negative and non-finite values count as 0.
std::uint64_t TicksFromSecondsDouble(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<std::uint64_t>(seconds * static_cast<double>(Platform::kTicksPerSecond));
}

// A result written by a completion and read by the waiter after it woke (or gave up): shared, so a
// late completion writes into the box, never into the waiter's frame.
template <class T>
struct Box {
  std::mutex lock;
  T value;
  bool closed = false;  // the waiter has taken the value; later writes are dropped
};

CloudProtoConnectV2 ConnectMessage() {
  AgentInfo& agent = AgentInfo::shared();
  CloudProtoConnectV2 message;
  message.customerID = agent.customerID();
  message.hardwareID = agent.hardwareID();
  message.agentID = agent.agentID();
  message.bootID = agent.bootID();
  message.opaqueValue = AgentInfo::connectOpaqueValue();
  return message;
}

}  // namespace

bool IsTimeout(const CloudSessionError& error) {
  if (const auto* platform = std::get_if<Platform::Tls::Error>(&error)) {
    return platform->Is(Platform::Tls::ErrorDomain::posix, Platform::Tls::kPosixTimedOut);
  }
  if (const auto* own = std::get_if<CloudSessionStreamTaskError>(&error)) {
    return own->kind == CloudSessionStreamTaskError::Case::timedout;
  }
  return false;
}

std::int64_t NextBackOffDelay(std::int64_t delay) { return delay < 20 ? delay + 5 : 20; }

void CloudSessionStreamTask::setTrustAnchorsFile(std::string path) {
  std::lock_guard lock(gAnchorsLock);
  gAnchors = std::move(path);
}

std::string CloudSessionStreamTask::trustAnchorsFile() {
  {
    std::lock_guard lock(gAnchorsLock);
    if (gAnchors) return *gAnchors;
  }
  const std::string deployed = Platform::SystemPath("/Library/QV/CloudTrustAnchors.pem");
  std::error_code ignored;
  return std::filesystem::exists(deployed, ignored) ? deployed : std::string();
}

CloudSessionStreamTask::CloudSessionStreamTask(Key, std::shared_ptr<CloudContext> context)
    : context_(std::move(context)) {}

std::shared_ptr<CloudSessionStreamTask> CloudSessionStreamTask::init(std::shared_ptr<CloudContext> context,
                                                                     std::shared_ptr<AgentSessionEvents> events) {
  auto task = std::make_shared<CloudSessionStreamTask>(Key{}, context);
  context->state = CloudContext::State::disconnected;
  if (context->config() == nullptr) {
    Log::error("Config is nil in cloud context");
    return nullptr;
  }
  const auto server = context->server();
  if (!server) {
    Log::error("Failed to get server info");
    return nullptr;
  }
  // Nothing kept on disk, TLS 1.2 at least. Connecting waits for the network as the platform allows:
  // a connection that cannot be made fails the task, and the component retries after its back-off.
  auto configuration = Platform::Tls::SessionConfiguration::ephemeralSessionConfiguration();
  configuration.tlsMinimumSupportedProtocol = Platform::Tls::TlsProtocolVersion::tls12;
  configuration.trustAnchorsFile = trustAnchorsFile();
  auto delegate = std::make_shared<CloudSessionDelegate>(context, std::move(events));
  task->session_ = Platform::Tls::Session::sessionWithConfiguration(configuration, std::move(delegate));
  task->task_ = task->session_->streamTaskWithHostName(server->host, server->port);
  task->reader_ = std::make_shared<BufferedStream>(task->task_);
  task->containment_ = std::make_unique<ContainmentExemption>(server->port);
  return task;
}

CloudSessionStreamTask::~CloudSessionStreamTask() {
  // A task dropped without invalidateAndCancel() must not keep its connection and I/O thread.
  if (task_) task_->cancel();
  if (session_) session_->invalidateAndCancel();
}

std::expected<UuidBytes, CloudSessionError> CloudSessionStreamTask::connect() {
  context_->state = CloudContext::State::connecting;
  task_->startSecureConnection();
  task_->resume();
  auto result = establishProtocol();
  if (!result) {
    context_->delay = NextBackOffDelay(context_->delay);
    context_->state = CloudContext::State::disconnected;
    return result;
  }
  context_->state = CloudContext::State::connected;
  context_->delay = 0;
  return result;
}

std::expected<UuidBytes, CloudSessionError> CloudSessionStreamTask::establishProtocol() {
  using Outcome = std::expected<UuidBytes, CloudSessionError>;
  auto box = std::make_shared<Box<Outcome>>();
  box->value = std::unexpected(CloudSessionStreamTaskError::failedToConnect());

  if (auto sent = send(ConnectMessage()); !sent) {
    Log::error([&] { return "Failed to send connect message: " + Describe(sent.error()); });
    box->value = std::unexpected(sent.error());
  }

  Platform::Dispatch::Semaphore replied;
  receiveHeader([box, replied](ReceiveResult received) mutable {
    {
      std::lock_guard lock(box->lock);
      if (!box->closed) {
        if (!received) {
          Log::error([&] { return "Failed to receive established event: " + Describe(received.error()); });
          box->value = std::unexpected(received.error());
        } else if (const auto* established = (*received)->As<CloudProtoEstablished>()) {
          box->value = established->agentID;
        } else {
          Log::error("Failed to receive established event");
          box->value = std::unexpected(CloudSessionStreamTaskError::failedToConnect());
        }
      }
    }
    replied.Signal();
  });

  // At most twice the write time-out, in whole seconds.
  const auto wholeSeconds = static_cast<std::uint64_t>(std::max(0.0, std::trunc(writeTimeout_.load())));
  replied.Wait(Platform::CurrentClock().DeadlineAfter(Platform::TicksFromSeconds(wholeSeconds) * 2));
  std::lock_guard lock(box->lock);
  box->closed = true;
  return std::move(box->value);
}

CloudSession::SendAllResult CloudSession::sendAll(std::span<const CloudProtoMessage* const> messages) {
  SendAllResult result;
  for (const CloudProtoMessage* message : messages) {
    auto sent = send(*message);
    if (!sent) {
      result.error = std::move(sent.error());
      break;
    }
    ++result.written;
  }
  return result;
}

std::expected<void, CloudSessionError> CloudSessionStreamTask::send(const CloudProtoMessage& message) {
  return write(message.allNetworkData());
}

CloudSession::SendAllResult CloudSessionStreamTask::sendAll(std::span<const CloudProtoMessage* const> messages) {
  if (messages.empty()) return {};
  std::vector<NetworkData> pieces;
  pieces.reserve(messages.size());
  std::size_t total = 0;
  for (const CloudProtoMessage* message : messages) {
    pieces.push_back(message->networkData());
    total += pieces.back().TotalSize();
  }
  Bytes bytes;
  bytes.reserve(total);
  for (const NetworkData& data : pieces) {
    for (std::size_t i = 0; i < data.PieceCount(); ++i) {
      const ByteView piece = data.Piece(i);
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
  }
  auto written = write(std::move(bytes));
  if (!written) return {0, std::move(written.error())};
  return {messages.size(), std::nullopt};
}

std::expected<void, CloudSessionError> CloudSessionStreamTask::write(Bytes bytes) {
  auto box = std::make_shared<Box<std::optional<Platform::Tls::Error>>>();
  Platform::Dispatch::Semaphore written;
  const double timeout = writeTimeout_;
  // The completion only hands the result over: a successful one runs where the write ends (here, when
  // the connection takes the bytes at once, or on the task's I/O thread), not behind a hop through the
  // delegate queue; a late one writes into the shared box, never into this frame.
  task_->writeDataCompletingInPlace(std::move(bytes), timeout,
                                    [box, written](std::optional<Platform::Tls::Error> error) mutable {
                                      {
                                        std::lock_guard lock(box->lock);
                                        box->value = std::move(error);
                                      }
                                      written.Signal();
                                    });
  if (!written.Wait(Platform::CurrentClock().DeadlineAfter(TicksFromSecondsDouble(timeout)))) {
    return std::unexpected(CloudSessionStreamTaskError::timedout());
  }
  std::optional<Platform::Tls::Error> error;
  {
    std::lock_guard lock(box->lock);
    error = std::move(box->value);
  }
  if (error) return std::unexpected(std::move(*error));
  // From the first successful write on, the connection runs without an exemption.
  std::unique_ptr<ContainmentExemption> withdrawn;
  {
    std::lock_guard lock(containmentLock_);
    withdrawn = std::move(containment_);
  }
  return {};
}

void CloudSessionStreamTask::receiveHeader(ReceiveCompletion completion) {
  Communications::receiveHeader(reader_, readTimeout_, std::move(completion));
}

void CloudSessionStreamTask::invalidateAndCancel() {
  task_->cancel();
  session_->finishTasksAndInvalidate();
  context_->state = CloudContext::State::disconnected;
  context_->delay = NextBackOffDelay(context_->delay);
}

std::optional<Platform::Tls::Error> CloudSessionStreamTask::taskError() const { return task_->error(); }

bool CloudSessionStreamTask::holdsContainmentExemption() const {
  std::lock_guard lock(containmentLock_);
  return containment_ != nullptr;
}

}  // namespace Communications
