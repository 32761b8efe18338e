#include "Source/Core/Files/Execute.h"

#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Process/Process.h"

#include <string>
#include <vector>

NTSTATUS Execute(int attempts, int expected, const char* const* argv) {
  if (attempts <= 0) return STATUS_UNSUCCESSFUL;
  if (argv == nullptr || argv[0] == nullptr) return STATUS_INVALID_PARAMETER;
  std::vector<std::string> arguments;
  for (const char* const* a = argv; *a != nullptr; ++a) arguments.emplace_back(*a);

  Platform::Process::Options options;
  options.captureOutput = false;  // the child writes to the daemon's own output
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto result = Platform::Process::Run(arguments, options);
    if (!result) {
      QVM_LOG_ERROR("Failed to posix_spawn %d: %r", result.error().error, result.error().error);
      continue;
    }
    if (result->Exited()) {
      if (result->exitStatus == expected) return STATUS_SUCCESS;
      if (result->exitStatus == QV_EXECUTE_ACCESS_DENIED_EXIT_CODE) return STATUS_ACCESS_DENIED;
    }
    if (attempt < attempts) Platform::CurrentClock().SleepFor(Platform::TicksFromSeconds(1));
  }
  return STATUS_UNSUCCESSFUL;
}
