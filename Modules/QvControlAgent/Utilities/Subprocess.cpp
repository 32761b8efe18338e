#include "Modules/QvControlAgent/Utilities/Subprocess.h"

#include <span>

#include "Platform/Process/Process.h"
#include "Source/utils/FixedArray.h"
#include "Source/utils/NSError.h"

namespace QvControlAgent {
namespace {

std::string Utf8OrEmpty(const std::string& bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return StringFromBytes(view, StringEncoding::utf8).value_or(std::string());
}

}  // namespace

Subprocess::RunResult Subprocess::run() const {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(launchPath);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = Platform::Process::Run(argv);
  if (!result) {
    // A program that cannot be started (missing, not executable) or whose end cannot be learnt is a
    // result the caller judges like any other, not the end of the tool.
    const bool started = result.error().stage == Platform::Process::ProcessError::Stage::wait;
    return RunResult{started ? kStatusUnknown : kCouldNotStartStatus, std::string(),
                     NSError::errnoDescription(result.error().error), false};
  }
  const std::int32_t status = result->Exited() ? result->exitStatus : 128 + result->terminatingSignal;
  return RunResult{status, Utf8OrEmpty(result->standardOutput), Utf8OrEmpty(result->standardError), result->Exited()};
}

}  // namespace QvControlAgent
