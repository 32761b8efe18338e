#pragma once
// What the file information actor keeps of a request or written-file report while it waits: the fields
// the actor reads, copied when the event is queued. The event the bus delivered is not held: it may
// carry up to 64 KiB of fields the actor never reads, and thousands of them waiting would hold hundreds
// of megabytes. A held request holds its path and a few numbers, and says how many bytes that is, so
// the queue can be bounded in bytes as well as in entries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/UnicodeString.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Actors::FileInfo {

struct HeldRequest {
  _QV_EVENT_TYPE type = 0;
  bool named = false;   // the event has a TargetFileName (its text may still be empty)
  std::u16string name;  // TargetFileName
  std::optional<std::int64_t> timeStamp;
  std::optional<std::uint64_t> processId;
  std::optional<std::uint64_t> threadId;
  std::optional<std::uint64_t> treeId;
  std::optional<std::uint64_t> size;                    // a written file's size as the kernel reported it
  std::optional<std::vector<std::uint8_t>> identifier;  // its first 24 bytes at most, those read

  // The fields of `event` the actor reads. Throws std::bad_alloc.
  static HeldRequest Of(IEvent* event);

  // What holding it costs, the copied path included.
  std::size_t Bytes() const;

  // TargetFileName as a counted string over `name` (valid while this request is neither changed nor
  // moved); null when the event had none.
  const UNICODE_STRING* Name(UNICODE_STRING* storage) const;
};

}  // namespace Actors::FileInfo
