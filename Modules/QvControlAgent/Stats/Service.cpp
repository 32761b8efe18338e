#include "Modules/QvControlAgent/Stats/Service.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Source/Morvekd/Service/MorvekServiceProtocol.h"

namespace QvControlAgent {
namespace {

constexpr std::uint64_t kAnswerWaitMilliseconds = 10'000;
constexpr std::uint64_t kLongestAnswerWaitMilliseconds = 600'000;
constexpr const char* kAnswerWaitVariable = "MORVEKCTL_STATS_WAIT_MS";
constexpr const char* kNotAnsweredText = "Failed to connect with daemon";

class RemoteMorvekService final : public MorvekServiceProxy {
 public:
  RemoteMorvekService(std::shared_ptr<Platform::Xpc::RemoteConnection> connection, std::function<void(int)> onError)
      : connection_(std::move(connection)), onError_(std::move(onError)) {}
  void statisticsWithReply(std::function<void(std::string)> reply) override {
    connection_->send(std::string(Morvekd::kStatisticsSelector), std::move(reply), onError_);
  }

 private:
  std::shared_ptr<Platform::Xpc::RemoteConnection> connection_;
  std::function<void(int)> onError_;
};

// What one statistics call shares with its reply block. The block holds it too, so an answer after
// the wait writes into this box and never into the returned call's frame.
struct Answer {
  std::mutex mutex;
  bool waiting = true;
  bool answered = false;
  std::string text;
  Platform::Dispatch::Semaphore arrived{0};
};

}  // namespace

std::uint64_t Service::answerWaitTicks() {
  std::uint64_t ms = kAnswerWaitMilliseconds;
  if (const char* text = std::getenv(kAnswerWaitVariable); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end == '\0' && value >= 1 && value <= kLongestAnswerWaitMilliseconds) ms = value;
  }
  return Platform::TicksFromMilliseconds(ms);
}

bool Service::connect() {
  connection_ = Platform::Xpc::RemoteConnection::initWithMachServiceName(std::string(Morvekd::kMorvekServiceName));
  std::FILE* output = errorOutput_;
  proxy_ = std::make_shared<RemoteMorvekService>(connection_, [output](int errnum) {
    const SystemError error(NSError::from(
        errnum, "statisticsWithReply:", "Connection to service named " + std::string(Morvekd::kMorvekServiceName)));
    const std::string line = "XPC connection error: " + error.description() + "\n";
    std::fwrite(line.data(), 1, line.size(), output);
    std::fflush(output);
  });
  return proxy_ != nullptr;
}

std::pair<bool, std::string> Service::statistics() {
  auto answer = std::make_shared<Answer>();
  if (proxy_) {
    proxy_->statisticsWithReply([answer](std::string text) {
      std::lock_guard guard(answer->mutex);
      if (!answer->waiting) {
        Log::debug("The daemon's statistics arrived after the wait had ended; dropped");
        return;
      }
      answer->answered = true;
      answer->text = std::move(text);
      answer->arrived.Signal();
    });
  }
  Platform::Clock& clock = Platform::CurrentClock();
  answer->arrived.Wait(clock.DeadlineAfter(answerWaitTicks()));
  std::lock_guard guard(answer->mutex);
  answer->waiting = false;
  // An answer that came in between the time-out and here is still in time.
  if (!answer->answered) return {false, kNotAnsweredText};
  return {true, std::move(answer->text)};
}

void Service::invalidate() {
  if (connection_) connection_->invalidate();
}

}  // namespace QvControlAgent
