#pragma once
// The throw context: the dispatch state of one event on the thread that throws it. Contexts of one
// thread form a stack (the root at the bottom, found through the bus's root table); events thrown with
// QVThrow while a context is on top become its children and run before it goes on. A context, its
// cursor stack and its three bitmaps lie in one block of the bus's context list.

#include <cstddef>
#include <cstdint>

#include "Source/Core/EventBus/DispatchTables.h"
#include "Source/Core/EventBus/IEventBus.h"

struct IEvent;

namespace EventBus {

struct QueueEntry;

enum ContextState : std::uint8_t {
  kStatePrepare = 1,
  kStateEvaluate = 2,
  kStateDispatch = 3,
  kStateNext = 4,
  kStateHandOff = 5,
  kStateDone = 6,
};

struct alignas(8) Cursor {  // 8 bytes: written with one store
  std::uint16_t step;
  std::uint16_t position;
  std::uint8_t result;
  std::uint8_t resultFromCache;
};

// The cursor stack and the three bitmaps follow the context in its block, at offsets the bus computes
// once.
struct alignas(16) ThrowContext {
  ThrowContext* below;       // next context down this thread's stack
  ThrowContext* top;         // root only: the top of this thread's stack
  ThrowContext* tableNext;   // root only: this thread's next root (on another bus)
  ThrowContext* firstChild;  // events thrown while this context was on top, in order
  ThrowContext* lastChild;
  ThrowContext* nextSibling;
  const void* rootTable;       // root only: the root table it is in
  const DispatchList* list;    // the current dispatch list
  QueueEntry* deferredHead;    // queued deliveries of this event, in dispatch order
  QueueEntry* deferredTail;
  std::uint32_t depth;        // of the cursor stack: 0 = the program step's own cursor
  std::uint16_t stepNumber;
  bool marshalled;
  bool eventRefLent;  // the context's event reference belongs to its first queue entry
  const void* owner;  // the QVThrowImmediate invocation that runs this context
  IEvent* event;      // one reference (lent to the first queue entry once there is one)
  const EventTypeRecord* record;
  std::uint8_t state;
  std::int8_t hold;  // root only: the throw hold of this thread's outermost throw (kNoHold: none), or
                    // kDestroyBusHold
  bool pooled;       // the block came from the bus's context list (else it lies on its thrower's stack)
  _EVENTBUS_CONTEXT busContext;
  alignas(16) unsigned char scratch[64];
};

// Where a context's cursor stack and bitmaps lie in its block (the same for every block of a bus).
struct ThrowContextOffsets {
  std::size_t cursors = 0;
  std::size_t delivered = 0;  // one bit per dispatch target
  std::size_t evaluated = 0;  // one bit per filter
  std::size_t results = 0;    // one bit per filter
};

// A root's throw hold: a slot of the thread's own (>= 0, QvThreadHolds), the bus's rundown, or none.
inline constexpr std::int8_t kNoHold = -1;
inline constexpr std::int8_t kRundownHold = -2;
// In place of a hold: the bus's last reference went inside this root's dispatch; the root, once freed,
// gives back the reference finalization took, which destroys the bus unless another was taken since.
inline constexpr std::int8_t kDestroyBusHold = -3;

// Bitmap words every context block has room for, however few the bus needs: cleared with a fixed size.
inline constexpr std::uint32_t kInlineBitmapWords = 4;

inline bool TestBit(const std::uint64_t* map, std::uint32_t bit) { return (map[bit / 64] >> (bit % 64)) & 1u; }
inline void SetBit(std::uint64_t* map, std::uint32_t bit) { map[bit / 64] |= std::uint64_t{1} << (bit % 64); }

}  // namespace EventBus
