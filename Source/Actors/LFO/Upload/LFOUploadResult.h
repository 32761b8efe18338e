#pragma once
// What one upload attempt ends with. Complete, Unneeded and Failed also end the whole upload and turn
// into the result event the upload actor throws (LfoUploadDataCompleteMacV3, LfoUploadDataUnneededMacV2,
// LfoUploadDataFailedMacV1); a Retry never leaves the manager. Each event carries the attempt number of
// the attempt that ended the upload and the request's cloud request id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Source/Actors/LFO/Upload/LFOUploadRequest.h"

class QVEvent;

namespace LFO {

struct Complete {
  LFOUploadRequest request;
  std::uint64_t uploadID = 0;  // the cloud's, from its OK answer
  SHA256Hash hash;
  std::uint64_t size = 0;  // the payload size announced in the payload message
};

struct Retry {
  LFOUploadRequest request;
  std::uint32_t delaySec = 0;
  LFOUploadExtendedStatus extendedStatus = LFOUploadExtendedStatus::success;
  SHA256Hash hash;
};

struct Unneeded {
  LFOUploadRequest request;
  std::uint32_t reason = 0;
  SHA256Hash hash;
};

struct Failed {
  LFOUploadRequest request;
  std::optional<SHA256Hash> hash;
  LFOUploadExtendedStatus extendedStatus = LFOUploadExtendedStatus::success;
};

using LFOUploadResult = std::variant<Complete, Retry, Unneeded, Failed>;
// The status of a Failed record for an upload ended by a stop (of its manager or of its bus): the
// transfer was terminated on this side, whatever step it was at.
inline constexpr LFOUploadExtendedStatus kStoppedStatus = LFOUploadExtendedStatus::receiveTermination;
// The status of a Failed record for an upload refused because the manager holds as many uploads as it
// may: no resources to take it on.
inline constexpr LFOUploadExtendedStatus kRefusedStatus = LFOUploadExtendedStatus::putRequestMessageAllocError;
// The results that end an upload: each makes its result event.
using LFOUploadEnding = std::variant<Complete, Unneeded, Failed>;

std::shared_ptr<QVEvent> toEvent(const Complete& result);
std::shared_ptr<QVEvent> toEvent(const Unneeded& result);
std::shared_ptr<QVEvent> toEvent(const Failed& result);
std::shared_ptr<QVEvent> toEvent(const LFOUploadEnding& ending);

std::string Describe(LFOUploadExtendedStatus status);
std::string Describe(const LFOUploadResult& result);
std::string Describe(const LFOUploadEnding& ending);

}  // namespace LFO
