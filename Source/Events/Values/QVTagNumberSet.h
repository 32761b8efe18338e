#pragma once
// A set of QVUInt64Number tags that keeps the order in which its members were added: the object form of
// a tag-collection field.

#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Events/Values/QVNumbers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

class QVTagNumberSet {
 public:
  using Members = std::vector<std::shared_ptr<QVUInt64Number>>;

  // A new set with one QVUInt64Number per tag of the collection, in its enumeration order. Never null:
  // empty when the collection is null or its first step fails or reports the end; a later failure ends
  // the set where it occurred.
  static std::shared_ptr<QVTagNumberSet> setWithTagCollection(Tags::ITagCollection* collection);

  // False when `number` is null or a member of equal value is present.
  bool addObject(std::shared_ptr<QVUInt64Number> number);
  bool containsObject(const QVUInt64Number* number) const;
  std::size_t count() const { return members_.size(); }
  const Members& allObjects() const { return members_; }
  Members::const_iterator begin() const { return members_.begin(); }
  Members::const_iterator end() const { return members_.end(); }

 private:
  Members members_;
  std::unordered_set<std::uint64_t> values_;
};
