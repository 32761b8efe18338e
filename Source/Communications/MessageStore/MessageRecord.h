#pragma once
// One record of the message store: an event the kernel handed up (kept until the cloud acknowledges
// its transaction id) or an acknowledgement of an event the cloud sent down (kept until sent once),
// with its send history.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Source/Communications/Protocol/CloudProtoMessage.h"

namespace Communications {

// The verdict of the store's caller on one handed-out record.
enum class RecordAction : std::uint8_t { keep, keepOnError, remove };

struct MessageRecord {
  enum class Kind : std::uint8_t { event, acknowledgement };

  Kind kind = Kind::event;
  std::uint64_t transactionID = 0;
  // Continuous-clock ticks of the last send; none for a record never sent, which is due at once.
  std::optional<std::uint64_t> lastSendTime;
  std::uint64_t retryCount = 0;
  std::uint64_t errorCount = 0;
  bool needsRemoval = false;
  // What the record holds in memory, counted against the store's bound in bytes.
  std::size_t bytes = 0;
  // A CloudProtoEvent (event records) or a CloudProtoEventAck (acknowledgement records) carrying the
  // record's transaction id; shared, so a sender may keep it while its write is under way.
  std::shared_ptr<const CloudProtoMessage> message;
};

}  // namespace Communications
