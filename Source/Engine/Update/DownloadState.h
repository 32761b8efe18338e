#pragma once
// The files a manifest asked for, and the cookies that tie completion events to them. One processor
// per kind of manifest; each keeps at most one pending download state, replaced by every new manifest.
//
// Cookie (32 bits): bits 24-31 the processor index, bits 16-23 a generation counter, bits 0-15 the
// ordinal of the file among the manifest's requested files. Bits 16-31 form the generation word,
// which is never 0, so a completion of an older manifest no longer matches.

#include "NtCompat/Status.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Actors::Update {

inline constexpr std::size_t kMaxTargetNameBytes = 519;
inline constexpr std::uint32_t kMaxCookie = 0x3FFFFFF;

struct DownloadEntry {
  std::string fileName;  // the downloaded file, once done
  std::uint32_t completionEventId = 0;
  bool done = false;
};

struct DownloadState {
  std::vector<DownloadEntry> entries;
};

// What a completion event carries that the processor reads.
struct Completion {
  std::uint32_t cookie = 0;
  std::uint32_t eventType = 0;
  std::optional<std::int32_t> status;
  std::optional<std::string_view> targetFileName;
};

class ManifestProcessorState {
 public:
  explicit ManifestProcessorState(std::uint8_t index) : index_(index) {}

  // A new manifest: the pending state is discarded; with no requested file nothing is pending and 0
  // is returned, else the new generation word with one pending entry per completion event id.
  std::uint32_t Begin(std::span<const std::uint32_t> completionEventIds);

  // True while `generation` is still the pending manifest's generation.
  bool IsCurrent(std::uint32_t generation);

  // Drops the pending state if it still belongs to `generation` (a request could not be thrown).
  void Abandon(std::uint32_t generation);

  // Applies one completion event whose processor index is this one. STATUS_UNSUCCESSFUL for a cookie
  // of another generation, no pending state, a missing status, an ordinal out of range, or a missing
  // or too long file name. A negative status abandons the update (success). A repeated or mismatched
  // completion is ignored (success). When the last entry is done the state is handed out in `finished`.
  NTSTATUS Complete(const Completion& completion, std::optional<DownloadState>* finished);

 private:
  std::mutex lock_;
  const std::uint8_t index_;
  std::uint8_t counter_ = 0;
  std::uint32_t generation_ = 0;
  std::optional<DownloadState> state_;
};

// The processor index of a cookie, or nullopt when the cookie is out of range.
std::optional<std::uint8_t> ProcessorIndexOfCookie(std::uint32_t cookie);

// The cookie of the `ordinal`-th requested file of generation `generation`.
constexpr std::uint32_t MakeCookie(std::uint32_t generation, std::uint16_t ordinal) {
  return generation << 16 | ordinal;
}

}  // namespace Actors::Update
