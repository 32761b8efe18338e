#include "Source/Core/Registry/RegistryFile.h"

#include <cstring>
#include <new>

#include "Source/Core/FileType/ByteReader.h"

namespace Registry {
namespace {

using Utils::Bytes::Le16;
using Utils::Bytes::Le32;

constexpr std::size_t kGuidSize = 16;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool AtEnd() const { return position_ >= size_; }
  std::uint8_t PeekTag() const { return data_[position_]; }
  void Skip(std::size_t n) { position_ += n; }

  bool Guid(GUID* guid) {
    if (size_ - position_ < kGuidSize) return false;
    const std::uint8_t* p = data_ + position_;
    guid->Data1 = Le32(p);
    guid->Data2 = Le16(p + 4);
    guid->Data3 = Le16(p + 6);
    std::memcpy(guid->Data4, p + 8, 8);
    position_ += kGuidSize;
    return true;
  }

  bool U16(std::uint16_t* v) {
    if (size_ - position_ < 2) return false;
    *v = Le16(data_ + position_);
    position_ += 2;
    return true;
  }

  bool U32(std::uint32_t* v) {
    if (size_ - position_ < 4) return false;
    *v = Le32(data_ + position_);
    position_ += 4;
    return true;
  }

  // `length` bytes in place.
  bool Bytes(std::size_t length, const std::uint8_t** bytes) {
    if (size_ - position_ < length) return false;
    *bytes = data_ + position_;
    position_ += length;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A name: u16 byte length (even, leaving room for the terminator of the node's copy) and UTF-16LE units,
// decoded into `units`.
bool ReadName(Reader& reader, std::vector<char16_t>& units, UNICODE_STRING* name) {
  std::uint16_t length = 0;
  const std::uint8_t* bytes = nullptr;
  if (!reader.U16(&length) || (length & 1) != 0 || length > UNICODE_STRING_MAX_BYTES - 2 ||
      !reader.Bytes(length, &bytes)) {
    return false;
  }
  units.resize(length / 2 + 1);
  for (std::size_t i = 0; i < length / 2u; ++i) {
    units[i] = static_cast<char16_t>(Le16(bytes + 2 * i));
  }
  name->Length = length;
  name->MaximumLength = length;
  name->Buffer = units.data();
  return true;
}

void PutGuid(std::vector<std::uint8_t>& out, const GUID& g) {
  const std::uint8_t bytes[kGuidSize] = {static_cast<std::uint8_t>(g.Data1),
                                         static_cast<std::uint8_t>(g.Data1 >> 8),
                                         static_cast<std::uint8_t>(g.Data1 >> 16),
                                         static_cast<std::uint8_t>(g.Data1 >> 24),
                                         static_cast<std::uint8_t>(g.Data2),
                                         static_cast<std::uint8_t>(g.Data2 >> 8),
                                         static_cast<std::uint8_t>(g.Data3),
                                         static_cast<std::uint8_t>(g.Data3 >> 8),
                                         g.Data4[0],
                                         g.Data4[1],
                                         g.Data4[2],
                                         g.Data4[3],
                                         g.Data4[4],
                                         g.Data4[5],
                                         g.Data4[6],
                                         g.Data4[7]};
  out.insert(out.end(), bytes, bytes + kGuidSize);
}

void PutName(std::vector<std::uint8_t>& out, const UNICODE_STRING& name) {
  out.push_back(static_cast<std::uint8_t>(name.Length));
  out.push_back(static_cast<std::uint8_t>(name.Length >> 8));
  for (std::size_t i = 0; i < name.Length / 2u; ++i) {
    out.push_back(static_cast<std::uint8_t>(name.Buffer[i]));
    out.push_back(static_cast<std::uint8_t>(name.Buffer[i] >> 8));
  }
}

// Writes `node`'s element and its subtree. A volatile node is left out with its subtree; its siblings
// are written all the same.
void PutNode(std::vector<std::uint8_t>& out, const Node& node) {
  if (node.isVolatile != 0) return;
  out.push_back(static_cast<std::uint8_t>(node.kind));
  switch (node.kind) {
    case NodeKind::Store:
    case NodeKind::Collection:
      PutGuid(out, node.guid);
      break;
    case NodeKind::Record:
      PutName(out, node.name);
      break;
    case NodeKind::Attribute:
      PutName(out, node.name);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(node.valueLength >> (8 * i)));
      if (node.valueLength != 0) out.insert(out.end(), node.value, node.value + node.valueLength);
      break;
  }
  for (const Node* child = node.firstChild; child != nullptr; child = child->next) PutNode(out, *child);
}

NTSTATUS Parse(Tree& tree, Reader& reader, std::vector<char16_t>& units) {
  Node* store = nullptr;
  Node* collection = nullptr;
  Node* record = nullptr;
  while (!reader.AtEnd()) {
    const std::uint8_t tag = reader.PeekTag();
    reader.Skip(1);
    NTSTATUS status = STATUS_SUCCESS;
    if (tag == kTagStore) {
      GUID id{};
      if (!reader.Guid(&id)) return STATUS_INVALID_PARAMETER;
      status = FindOrAppendStore(tree, id, &store, nullptr);
      collection = nullptr;
      record = nullptr;
    } else if (store == nullptr) {
      return STATUS_QV_ALREADY_STARTED;  // a top-level element that is not a store
    } else if (tag == kTagCollection) {
      GUID id{};
      if (!reader.Guid(&id)) return STATUS_INVALID_PARAMETER;
      status = FindOrAppendCollection(tree, store, id, 0, &collection, nullptr);
      record = nullptr;
    } else if (tag == kTagRecord && collection != nullptr) {
      UNICODE_STRING name{};
      if (!ReadName(reader, units, &name)) return STATUS_INVALID_PARAMETER;
      status = FindOrAppendRecord(tree, collection, name, 0, &record, nullptr);
    } else if (tag == kTagAttribute && record != nullptr) {
      UNICODE_STRING name{};
      std::uint32_t length = 0;
      const std::uint8_t* value = nullptr;
      if (!ReadName(reader, units, &name) || !reader.U32(&length) || !reader.Bytes(length, &value)) {
        return STATUS_INVALID_PARAMETER;
      }
      status = WriteAttributeValue(tree, record, name, value, length);
    } else {
      // Misplaced or unknown: the levels unwind to the top, where only a store may stand.
      return STATUS_QV_ALREADY_STARTED;
    }
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ParseRegistryBytes(Tree& tree, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return STATUS_SUCCESS;
  if (data == nullptr) return STATUS_INVALID_PARAMETER;
  try {
    std::vector<char16_t> units;
    Reader reader(data, size);
    return Parse(tree, reader, units);
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS SerializeRegistry(const Tree& tree, std::vector<std::uint8_t>* bytes) {
  try {
    bytes->clear();
    for (const Node* store = tree.firstStore; store != nullptr; store = store->next) PutNode(*bytes, *store);
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

}  // namespace Registry
