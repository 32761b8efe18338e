#include "Source/Core/Files/Execute.h"

#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Process/Process.h"

#include <string>
#include <vector>

namespace {

NTSTATUS Run(int attempts, int expected, const char* const* argv, std::uint64_t timeoutTicks, bool newSession) {
  if (attempts <= 0) return STATUS_UNSUCCESSFUL;
  if (argv == nullptr || argv[0] == nullptr) return STATUS_INVALID_PARAMETER;
  std::vector<std::string> arguments;
  for (const char* const* a = argv; *a != nullptr; ++a) arguments.emplace_back(*a);

  Platform::Process::Options options;
  options.captureOutput = false;  // the child writes to the daemon's own output
  options.timeoutTicks = timeoutTicks;
  options.newSession = newSession;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto result = Platform::Process::Run(arguments, options);
    if (!result) {
      // Neither a failed spawn nor a child whose end waitpid cannot give back counts as a run.
      if (result.error().stage == Platform::Process::ProcessError::Stage::spawn) {
        QVM_LOG_ERROR("Failed to posix_spawn %d: %r", result.error().error, result.error().error);
      } else {
        QVM_LOG_ERROR("waitpid failed");
      }
      continue;
    }
    if (result->timedOut) {
      QVM_LOG_ERROR("%s did not end within %llu seconds and was terminated", arguments[0],
                    static_cast<unsigned long long>(timeoutTicks / Platform::kTicksPerSecond));
    } else if (result->Exited()) {
      if (result->exitStatus == expected) return STATUS_SUCCESS;
      if (result->exitStatus == QV_EXECUTE_ACCESS_DENIED_EXIT_CODE) return STATUS_ACCESS_DENIED;
    }
    if (attempt < attempts) Platform::CurrentClock().SleepFor(Platform::TicksFromSeconds(1));
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS Execute(int attempts, int expected, const char* const* argv, std::uint64_t timeoutTicks) {
  return Run(attempts, expected, argv, timeoutTicks, false);
}

NTSTATUS ExecuteInNewSession(int attempts, int expected, const char* const* argv, std::uint64_t timeoutTicks) {
  return Run(attempts, expected, argv, timeoutTicks, true);
}
