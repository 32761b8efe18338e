#include "Source/Engine/FileInfo/HeldRequest.h"

#include <algorithm>

#include "NtCompat/SizedBuffer.h"
#include "Source/Engine/FileInfo/FileInfoActor.h"

namespace Actors::FileInfo {
namespace {

using F = FileInfoActor::Fields;

template <typename T>
std::optional<T> ValueOf(IEvent* event, std::uint16_t fieldId) {
  const auto* value = static_cast<const T*>(event->GetFieldPointer(fieldId));
  return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

HeldRequest HeldRequest::Of(IEvent* event) {
  HeldRequest request;
  request.type = event->GetEventType();
  if (const auto* name = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(F::kTargetFileName))) {
    request.named = true;
    if (name->Buffer != nullptr) request.name.assign(name->Buffer, name->Length / sizeof(char16_t));
  }
  request.timeStamp = ValueOf<std::int64_t>(event, F::kContextTimeStamp);
  request.processId = ValueOf<std::uint64_t>(event, F::kContextProcessId);
  request.threadId = ValueOf<std::uint64_t>(event, F::kContextThreadId);
  request.treeId = ValueOf<std::uint64_t>(event, F::kTreeId);
  request.size = ValueOf<std::uint64_t>(event, F::kSize);
  if (const auto* given = static_cast<const _SIZED_BUFFER*>(event->GetFieldPointer(F::kFileIdentifier))) {
    const auto* bytes = static_cast<const std::uint8_t*>(given->Buffer);
    const std::size_t length =
        bytes != nullptr ? std::min<std::size_t>(given->Length, FileInfoActor::kFileIdentifierBytes) : 0;
    request.identifier.emplace(bytes, bytes + length);
  }
  return request;
}

std::size_t HeldRequest::Bytes() const {
  return sizeof(HeldRequest) + name.size() * sizeof(char16_t) + (identifier ? identifier->size() : 0);
}

const UNICODE_STRING* HeldRequest::Name(UNICODE_STRING* storage) const {
  if (!named) return nullptr;
  const auto bytes = static_cast<std::uint16_t>(name.size() * sizeof(char16_t));
  *storage = UNICODE_STRING{bytes, bytes, const_cast<char16_t*>(name.data())};
  return storage;
}

}  // namespace Actors::FileInfo
