#include "Source/Engine/SituationalModel/ResultSet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Memory/Pool.h"

namespace SituationalModel {
namespace {

constexpr std::uint32_t kRowTag = PoolTag("QVsr");
constexpr std::uint32_t kDataTag = PoolTag("QVsd");
constexpr std::uint32_t kMaxColumns = 0x8000000;
constexpr std::size_t kAttributesOffset =
    (sizeof(void*) + alignof(_SM_ATTRIBUTE) - 1) / alignof(_SM_ATTRIBUTE) * alignof(_SM_ATTRIBUTE);

}  // namespace

NTSTATUS ResultSet::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<ResultSet, kActivationOrdinary>::CreateInstance(context, out);
}

ResultSet::~ResultSet() { FreeResultSet(); }

_SM_ATTRIBUTE* ResultSet::AttributesOf(Row* row) {
  return reinterpret_cast<_SM_ATTRIBUTE*>(reinterpret_cast<std::uint8_t*>(row) + kAttributesOffset);
}

NTSTATUS ResultSet::SetCurrentRow(std::uint32_t row) {
  if (row >= rowCount_) return STATUS_INVALID_PARAMETER;
  Row* at = rows_;
  for (std::uint32_t i = 0; i < row && at != nullptr; ++i) at = at->next;
  current_ = at;
  return at != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ResultSet::GetAttributeByColumn(std::uint32_t column, _SM_ATTRIBUTE* attribute) {
  if (attribute == nullptr || column >= columnCount_ || current_ == nullptr) return STATUS_INVALID_PARAMETER;
  *attribute = AttributesOf(current_)[column];
  return STATUS_SUCCESS;
}

NTSTATUS ResultSet::SetColumnCount(std::uint32_t columns) {
  if (rows_ != nullptr && columns != columnCount_) return STATUS_UNSUCCESSFUL;
  columnCount_ = columns;
  return STATUS_SUCCESS;
}

NTSTATUS ResultSet::AllocateRow(_SM_ATTRIBUTE** attributes) {
  if (attributes == nullptr || columnCount_ == 0) return STATUS_INVALID_PARAMETER;
  *attributes = nullptr;
  if (columnCount_ >= kMaxColumns) return STATUS_INTEGER_OVERFLOW;
  const std::size_t bytes = kAttributesOffset + std::size_t{columnCount_} * sizeof(_SM_ATTRIBUTE);
  auto* row = static_cast<Row*>(AllocatePool(PagedPool, bytes, kRowTag));
  if (row == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(row), 0, bytes);
  row->next = rows_;
  rows_ = row;
  ++rowCount_;
  *attributes = AttributesOf(row);
  return STATUS_SUCCESS;
}

void ResultSet::FreeAttribute(_SM_ATTRIBUTE* attribute) {
  if (attribute->Data == nullptr) return;
  if (attribute->Guid == kComponentReferenceAttribute && attribute->DataLength == sizeof(IComponent*)) {
    IComponent* reference = nullptr;
    std::memcpy(&reference, attribute->Data, sizeof reference);
    if (reference != nullptr) reference->Release();
  }
  FreePool(attribute->Data, kDataTag);
  attribute->Data = nullptr;
  attribute->DataLength = 0;
}

NTSTATUS ResultSet::PopulateAttribute(_SM_ATTRIBUTE* attribute, const GUID* guid, const void* source,
                                      std::uint32_t length) {
  if (attribute == nullptr || guid == nullptr) return STATUS_INVALID_PARAMETER;
  if (source == nullptr) {
    attribute->Guid = *guid;
    return STATUS_SUCCESS;
  }
  void* data = AllocatePool(PagedPool, length == 0 ? 1 : length, kDataTag);
  if (data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (length != 0) std::memcpy(data, source, length);
  FreeAttribute(attribute);
  attribute->Guid = *guid;
  attribute->Data = data;
  attribute->DataLength = length;
  return STATUS_SUCCESS;
}

void ResultSet::FreeResultSet() {
  while (rows_ != nullptr) {
    Row* row = rows_;
    rows_ = row->next;
    _SM_ATTRIBUTE* attributes = AttributesOf(row);
    for (std::uint32_t column = 0; column < columnCount_; ++column) FreeAttribute(&attributes[column]);
    FreePool(row, kRowTag);
  }
  rowCount_ = 0;
  current_ = nullptr;
}

}  // namespace SituationalModel
