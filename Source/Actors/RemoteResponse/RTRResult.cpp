#include "Source/Actors/RemoteResponse/RTRResult.h"

#include "Source/utils/Win32Filetime.h"

std::int64_t RTRFileTimeNow() { return Win32Filetime::now().largeInt(); }

RTRResult RTRResult::init() {
  RTRResult result;
  result.startTime = QVInt64Number::numberWithValue(RTRFileTimeNow());
  result.sequenceNumber = QVUInt32Number::numberWithValue(0);
  return result;
}

std::string RTRResult::description() const {
  const std::string status = std::to_string(terminationStatus);
  return "\nSeqNum=" + std::to_string(sequenceNumber != nullptr ? sequenceNumber->value() : 0) +
         "\nProcessingCompleted=" + (taskProcessingCompleted ? "true" : "false") + "\nTerminationStatus=" + status +
         "\nIdleIterations=" + std::to_string(idleIterations) + "\nOutSize=" + std::to_string(totalOutputSize) +
         "\nExitCode=" + status + "\nErrorCode=" + std::to_string(errorCode != nullptr ? errorCode->value() : 0) +
         "\nStdout=" + stdOut + "\nStderr=" + stdErr;
}
