#pragma once
// Turns a list of event fields into the sized buffers a multi-string DFA run reads, and frees what it
// made. Counted strings and sized buffers are passed by reference; every fixed-size integer field is
// rendered as its unsigned decimal text at its own width. A field of any other kind (a reference, a
// word the bus gives no size) is refused rather than read as something it is not.

#include <cstdint>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Dfa {

// The field is missing from the event.
inline constexpr NTSTATUS kStatusFieldMissing = QvStatus(0xE0100031);
// The bus does not know the field, or cannot render its kind as a string.
inline constexpr NTSTATUS kStatusFieldUnusable = QvStatus(0xE0000010);

// Clears the first `maximum` entries of inputs and made, then fills inputs[i] for each field id; made[i]
// holds the string allocated for an integer field (null otherwise). The first failure ends the loop;
// the caller calls FreeProcessedStrings in every case. More fields than `maximum`: 0xC000000D.
NTSTATUS ProcessStrings(_EVENTBUS_CONTEXT* context, IEvent* event, const _SIZED_BUFFER** inputs, _SIZED_BUFFER* scratch,
                        UNICODE_STRING** made, const std::uint16_t* fieldIds, std::uint32_t fieldCount,
                        std::uint32_t maximum);
// Frees and clears every string ProcessStrings made.
void FreeProcessedStrings(UNICODE_STRING** made, std::uint32_t fieldCount);

}  // namespace Dfa
