#include "Source/Actors/Bridge/BusBridgeClass.h"

#include "Source/Actors/Bridge/BusBridge.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"

namespace BusBridgeClass {

using Adapter = SwiftComponent::EventSourceReceiver<BusBridge>;

NTSTATUS CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<Adapter, kActivationSingleton>::CreateInstance(context, out);
}

bool Register() { return Com::BindClassFactory(ClassIds::kBusBridge, &CreateInstance); }

}  // namespace BusBridgeClass
