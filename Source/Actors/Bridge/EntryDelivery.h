#pragma once
// What the bus bridge does with one entry read from the kernel's queue: the entry's bytes are checked
// against the size the queue gave (the packaged event must fill them exactly, every record inside them)
// by the hardened unpack, and only an entry that passes becomes a core event thrown on the bus.

#include <cstdint>
#include <memory>
#include <span>

#include "Source/Events/ObjectLayer/QVFEventBus.h"

enum class EntryOutcome {
  thrown,     // rebuilt and thrown on the bus
  empty,      // 0 bytes: nothing to rebuild
  malformed,  // the bytes do not unpack into an event (cut short, over-long, inconsistent, unknown type)
  noBus,      // there is no bus to rebuild it on, or every bus it was offered to was retiring
};

// Rebuilds the packaged event that fills `entry` on `bus` and throws it there (or at the current
// configuration's bus when `bus` is retiring); nothing is thrown unless the outcome is `thrown`.
EntryOutcome DeliverEntry(std::span<const std::uint8_t> entry, const std::shared_ptr<QVFEventBus>& bus);
