#pragma once
// The bus bridge's row of the daemon's class table: SwiftComponent::EventSourceReceiver<BusBridge>, a
// process singleton (activation 6), so the embedded configuration's source and receiver entries for
// class 0x41F are one object.

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"

namespace BusBridgeClass {

// The factory of the class-table row.
NTSTATUS CreateInstance(void* context, IComponent** out);

// Binds the row of the daemon's class table to CreateInstance; call at start-up, before a component
// manager exists. False when the row does not take a binding.
bool Register();

}  // namespace BusBridgeClass
