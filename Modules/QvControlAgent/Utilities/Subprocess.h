#pragma once
// Runs an outside program by absolute path (placed under the root prefix) and collects its result:
// the exit status and both output streams, drained together while it runs and decoded as UTF-8. No
// time limit: it returns when the program has ended.

#include <cstdint>
#include <string>
#include <vector>

namespace QvControlAgent {

struct Subprocess {
  struct RunResult {
    // The exit status; 128 + the signal number when a signal ended the program (so a killed program
    // never reads as one of the statuses callers compare with); 127 when it could not be started.
    std::int32_t status = 0;
    // Everything the program wrote, or the empty text when it is not valid UTF-8.
    std::string standardOutput;
    // As standardOutput; the reason when the program could not be started or waited for.
    std::string standardError;
    // False when the program did not end by its own exit (it could not be started, a signal ended it,
    // or its end is unknown): then `status` is no answer of the program's.
    bool exited = true;
  };

  std::string launchPath;
  std::vector<std::string> arguments;

  RunResult run() const;
  static RunResult run(std::string launchPath, std::vector<std::string> arguments) {
    return Subprocess{std::move(launchPath), std::move(arguments)}.run();
  }
};

// Status of a program that could not be started, as a shell reports it.
inline constexpr std::int32_t kCouldNotStartStatus = 127;
// Status when the program's end could not be learnt (its status is unknown, so never a success).
inline constexpr std::int32_t kStatusUnknown = -1;

}  // namespace QvControlAgent
