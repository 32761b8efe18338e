#include "Source/Core/Events/Event.h"

#include <cstring>
#include <new>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Events/FieldPairs.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Memory/Pool.h"

namespace Events {

namespace {
constexpr std::uint32_t kFieldNodeTag = PoolTag("QVfn");
}

// One field; string and buffer bytes follow the node in the same block.
struct Event::FieldNode {
  std::atomic<FieldNode*> next{nullptr};
  std::uint16_t fieldId = 0;
  std::uint16_t type = 0;
  union Value {
    UNICODE_STRING string;
    _SIZED_BUFFER buffer;
    IComponent* reference;
    std::uint8_t scalar[kMaxScalarBytes];
  } value{};

  std::uint8_t* Data() { return reinterpret_cast<std::uint8_t*>(this + 1); }

  static FieldNode* Allocate(std::size_t dataBytes) {
    void* block = AllocatePool(PagedPool, sizeof(FieldNode) + dataBytes, kFieldNodeTag);
    return block == nullptr ? nullptr : new (block) FieldNode();
  }

  static void Free(FieldNode* node) {
    if (ClassifyFieldType(node->type) == FieldKind::Reference && node->value.reference != nullptr) {
      node->value.reference->Release();
    }
    node->~FieldNode();
    FreePool(node, kFieldNodeTag);
  }
};

Event::Event(void* context, _QV_EVENT_TYPE type) : QVComponent(context), type_(type) {}

Event::~Event() {
  FieldNode* node = head_.load(std::memory_order_acquire);
  while (node != nullptr) {
    FieldNode* next = node->next.load(std::memory_order_relaxed);
    FieldNode::Free(node);
    node = next;
  }
}

void* Event::FindListField(std::uint16_t fieldId) const {
  for (FieldNode* node = head_.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    if (node->fieldId == fieldId) return &node->value;
  }
  return nullptr;
}

void* Event::GetFieldPointer(std::uint16_t fieldId) {
  if (fieldId == kEventTypeFieldId) return &type_;
  if (void* own = GetOwnFieldPointer(fieldId)) return own;
  return FindListField(fieldId);
}

NTSTATUS Event::EnhanceFieldData(IEventBus* bus, std::uint16_t fieldId, const void* value) {
  if (bus == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(appendLock_);
  return AddField(bus, fieldId, value);
}

NTSTATUS Event::AddField(IEventBus* bus, std::uint16_t fieldId, const void* value) {
  // The first value of a field stays, whether the subclass or the list holds it.
  if (GetFieldPointer(fieldId) != nullptr) return STATUS_QV_FIELD_ALREADY_PRESENT;
  const _FIELD_DATA* record = bus->GetFieldData(fieldId);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  const std::uint16_t type = record->FieldType;
  const std::uint32_t size = bus->GetBaseFieldTypeSize(type);
  if (size == 0) return STATUS_QV_FIELD_TYPE_HAS_NO_SIZE;
  if (value == nullptr) return STATUS_INVALID_PARAMETER;

  FieldNode* node = nullptr;
  switch (ClassifyFieldType(type)) {
    case FieldKind::String: {
      const auto* string = static_cast<const UNICODE_STRING*>(value);
      const std::uint32_t length = string->Length;
      if ((length & 1) != 0 || length > kMaxFieldStringBytes) return STATUS_INVALID_PARAMETER;
      if (length != 0 && string->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
      node = FieldNode::Allocate(length + sizeof(char16_t));
      if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      if (length != 0) std::memcpy(node->Data(), string->Buffer, length);
      std::memset(node->Data() + length, 0, sizeof(char16_t));
      node->value.string.Length = static_cast<std::uint16_t>(length);
      node->value.string.MaximumLength = static_cast<std::uint16_t>(length + sizeof(char16_t));
      node->value.string.Buffer = reinterpret_cast<char16_t*>(node->Data());
      break;
    }
    case FieldKind::SizedBuffer: {
      const auto* buffer = static_cast<const _SIZED_BUFFER*>(value);
      if (buffer->Length != 0 && buffer->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
      node = FieldNode::Allocate(buffer->Length);
      if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      if (buffer->Length != 0) std::memcpy(node->Data(), buffer->Buffer, buffer->Length);
      node->value.buffer.Length = buffer->Length;
      node->value.buffer.Buffer = node->Data();
      break;
    }
    case FieldKind::UnsupportedReference:
      return STATUS_INVALID_PARAMETER;
    case FieldKind::Reference: {
      node = FieldNode::Allocate(0);
      if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      IComponent* reference = *static_cast<IComponent* const*>(value);
      if (reference != nullptr) reference->AddRef();
      node->value.reference = reference;
      break;
    }
    case FieldKind::Scalar:
      if (size > kMaxScalarBytes) return STATUS_INVALID_PARAMETER;
      node = FieldNode::Allocate(0);
      if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      std::memcpy(node->value.scalar, value, size);
      break;
  }
  node->fieldId = fieldId;
  node->type = type;

  // The node is complete before the release store makes it reachable.
  if (tail_ == nullptr) {
    head_.store(node, std::memory_order_release);
  } else {
    tail_->next.store(node, std::memory_order_release);
  }
  tail_ = node;
  return STATUS_SUCCESS;
}

NTSTATUS Event::EnhanceFieldDataRaw(IEventBus* bus, std::uint16_t fieldId, const void* data, std::uint32_t size) {
  if (bus == nullptr) return STATUS_INVALID_PARAMETER;
  const _FIELD_DATA* record = bus->GetFieldData(fieldId);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  switch (ClassifyFieldType(record->FieldType)) {
    case FieldKind::String: {
      if (size > 0xFFFF) return STATUS_UNSUCCESSFUL;
      UNICODE_STRING string{static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size),
                            static_cast<char16_t*>(const_cast<void*>(data))};
      return EnhanceFieldData(bus, fieldId, &string);
    }
    case FieldKind::SizedBuffer: {
      _SIZED_BUFFER buffer{size, static_cast<std::uint8_t*>(const_cast<void*>(data))};
      return EnhanceFieldData(bus, fieldId, &buffer);
    }
    default:
      // Other values are passed as they are stored, so the size must be the stored size.
      if (size != bus->GetBaseFieldTypeSize(record->FieldType)) return STATUS_INVALID_PARAMETER;
      return EnhanceFieldData(bus, fieldId, data);
  }
}

NTSTATUS Event::EnhanceFields(IEventBus* bus, std::uint16_t fieldId, const void* value, ...) {
  va_list pairs;
  va_start(pairs, value);
  const NTSTATUS status = ForEachFieldPair(
      fieldId, value, pairs, [&](std::uint16_t id, const void* next) { return EnhanceFieldData(bus, id, next); });
  va_end(pairs);
  return status;
}

}  // namespace Events
