#pragma once
// The running result of one remote-response command, from which its responses are built. A value
// record copied freely, except that the sequence-number box is one object every copy shares, so a
// count raised through one copy is seen by all.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Source/Events/Values/QVNumbers.h"

struct RTRResult {
  std::shared_ptr<QVInt64Number> startTime;   // FILETIME of the command's start
  std::string stdOut;                         // standard output read in the latest poll only
  std::string stdErr;                         // standard error of the latest poll, or a message of the actor
  std::shared_ptr<QVUInt16Number> errorCode;  // cloud error code of the response, nil when none
  std::optional<std::string> errorText;
  std::shared_ptr<QVUInt32Number> sequenceNumber;  // shared between copies
  bool taskProcessingCompleted = false;            // the next response is the last
  std::uint32_t idleIterations = 0;                // polls in a row that read nothing on either pipe
  std::int64_t totalOutputSize = 0;                // characters read from both pipes since the start
  std::int32_t terminationStatus = 0;              // exit status once the child has ended

  // Start time now, sequence number 0 in a box of its own, everything else empty.
  static RTRResult init();
  // The text form for debug logs (start time and error text are not shown).
  std::string description() const;
};

// The current wall-clock time as FILETIME: (seconds since 1970 + 11644473600) x 10^7, truncated.
std::int64_t RTRFileTimeNow();
