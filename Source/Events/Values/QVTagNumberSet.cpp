#include "Source/Events/Values/QVTagNumberSet.h"

#include <utility>

std::shared_ptr<QVTagNumberSet> QVTagNumberSet::setWithTagCollection(Tags::ITagCollection* collection) {
  auto set = std::make_shared<QVTagNumberSet>();
  // The context lives here and is 8 bytes: a collection that needs more is not enumerated.
  if (collection == nullptr || collection->GetEnumContextLength() > Tags::kTagEnumContextLength) return set;
  alignas(8) std::uint8_t context[Tags::kTagEnumContextLength] = {};
  std::uint32_t length = Tags::kTagBufferLength;
  _QV_TAG tag{};
  NTSTATUS status = collection->GetFirstTag(0, context, &length, &tag);
  while (NT_SUCCESS(status)) {
    set->addObject(QVUInt64Number::numberWithValue(tag.Value));
    length = Tags::kTagBufferLength;
    status = collection->GetNextTag(context, &length, &tag);
  }
  return set;
}

bool QVTagNumberSet::addObject(std::shared_ptr<QVUInt64Number> number) {
  if (number == nullptr || !values_.insert(number->value()).second) return false;
  members_.push_back(std::move(number));
  return true;
}

bool QVTagNumberSet::containsObject(const QVUInt64Number* number) const {
  return number != nullptr && values_.contains(number->value());
}
