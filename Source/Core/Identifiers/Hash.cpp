#include "Source/Core/Identifiers/Hash.h"

#include <new>

namespace Crypto {

NTSTATUS Hash::Create(Hash** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = new (std::nothrow) Hash();
  return *out == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS Hash::QueryInterface(std::uint32_t interfaceId, void** out) {
  static constexpr std::uint32_t kAnswered[] = {IID_IComponent, IID_IHashAlgorithm2};
  return AnswerInterface(interfaceId, kAnswered, out);
}

}  // namespace Crypto
