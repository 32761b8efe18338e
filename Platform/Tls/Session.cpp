#include "Platform/Tls/Session.h"

#include "Platform/Tls/StreamEngine.h"
#include "Platform/Tls/TlsContext.h"

namespace Platform::Tls {

void SessionDelegate::urlSession(Session&, StreamTask&, const AuthenticationChallenge&,
                                 ChallengeCompletion completionHandler) {
  completionHandler(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

void SessionDelegate::urlSession(Session&, StreamTask&, const std::optional<Error>&) {}

std::shared_ptr<Session> Session::sessionWithConfiguration(SessionConfiguration configuration,
                                                           std::shared_ptr<SessionDelegate> delegate,
                                                           std::shared_ptr<Dispatch::Queue> delegateQueue) {
  std::shared_ptr<Session> session(new Session());
  session->configuration_ = std::move(configuration);
  session->delegate_ = delegate ? std::move(delegate) : std::make_shared<SessionDelegate>();
  session->delegateQueue_ =
      delegateQueue ? std::move(delegateQueue) : Dispatch::Queue::CreateSerial("Platform.Tls.Session");
  auto shared = std::make_shared<Shared>();
  const int minimum = session->configuration_.tlsMinimumSupportedProtocol == TlsProtocolVersion::tls13 ? TLS1_3_VERSION
                                                                                                       : TLS1_2_VERSION;
  shared->context = MakeClientContext(minimum, session->configuration_.trustAnchorsFile, shared->contextError);
  shared->setupTimeoutSeconds = session->configuration_.connectionSetupTimeout;
  session->shared_ = std::move(shared);
  return session;
}

Session::~Session() = default;

std::shared_ptr<StreamTask> Session::streamTaskWithHostName(const std::string& host, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (invalidated_) return nullptr;
  auto engine = std::make_shared<StreamTask::Engine>(host, port, shared_, delegate_, delegateQueue_, weak_from_this());
  std::shared_ptr<StreamTask> task(new StreamTask(engine));
  engine->SetTask(task);
  std::erase_if(tasks_, [](const std::weak_ptr<StreamTask>& t) { return t.expired(); });
  tasks_.push_back(task);
  return task;
}

void Session::finishTasksAndInvalidate() {
  std::lock_guard lock(mutex_);
  invalidated_ = true;
}

void Session::invalidateAndCancel() {
  std::vector<std::weak_ptr<StreamTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    tasks.swap(tasks_);
  }
  for (auto& weak : tasks) {
    if (auto task = weak.lock()) task->cancel();
  }
}

// --- StreamTask: the public face of an engine.

StreamTask::~StreamTask() { engine_->Shutdown(); }

void StreamTask::startSecureConnection() { engine_->StartSecureConnection(); }
void StreamTask::resume() { engine_->Resume(); }
void StreamTask::cancel() { engine_->Cancel(); }

void StreamTask::readData(std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                          ReadCompletion completion) {
  engine_->Read(minLength, maxLength, timeoutSeconds, std::move(completion));
}

void StreamTask::writeDataCompletingInPlace(std::vector<std::uint8_t> data, double timeoutSeconds,
                                            WriteCompletion completion) {
  engine_->Write(std::move(data), timeoutSeconds, std::move(completion), true);
}

void StreamTask::writeData(std::vector<std::uint8_t> data, double timeoutSeconds, WriteCompletion completion) {
  engine_->Write(std::move(data), timeoutSeconds, std::move(completion));
}

std::optional<Endpoint> StreamTask::localEndpoint() const { return engine_->LocalEndpoint(); }
std::uint64_t StreamTask::countOfBytesSent() const { return engine_->BytesSent(); }
std::optional<Error> StreamTask::error() const { return engine_->TaskError(); }
TaskState StreamTask::state() const { return engine_->State(); }
const std::string& StreamTask::host() const { return engine_->Host(); }
std::uint16_t StreamTask::port() const { return engine_->Port(); }

}  // namespace Platform::Tls
