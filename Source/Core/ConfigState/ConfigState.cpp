#include "Source/Core/ConfigState/ConfigState.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Identifiers/MurmurHash3.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/AnsiString.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Core/Strings/Utf.h"
#include "Source/Core/Tags/ITagCollection.h"

static_assert(std::endian::native == std::endian::little, "the state hash is taken over UTF-16LE");

namespace ConfigState {
namespace {

constexpr std::uint32_t kTextTag = PoolTag("QVcs");
// Characters a tag takes in the tag text at most: 16 hexadecimal digits and a comma, with room to spare.
constexpr std::size_t kTagTextChars = 18;

// A new pool copy of `length` bytes of `text`, NUL-terminated; false without memory or when the text is
// too long for a counted string.
bool NewString(const char* text, std::size_t length, STRING* out) {
  if (length >= 0xFFFF) return false;
  auto* buffer = static_cast<char*>(AllocatePool(PagedPool, length + 1, kTextTag));
  if (buffer == nullptr) return false;
  if (length != 0) std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  *out = STRING{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(length + 1), buffer};
  return true;
}

// The text an entry contributes (up to its first NUL, as "%s" reads it).
std::string_view EntryText(const STRING& entry) {
  return std::string_view(entry.Buffer, strnlen(entry.Buffer, entry.Length));
}

template <class T>
const T* FieldOf(IEvent* event, std::uint16_t fieldId) {
  return static_cast<const T*>(event->GetFieldPointer(fieldId));
}

}  // namespace

ConfigState::ConfigState(void* context) : QVComponent(context) {}

ConfigState::~ConfigState() { FreeEntries(); }

NTSTATUS ConfigState::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<ConfigState, kActivationPagedInitialize>::CreateInstance(context, out);
}

void ConfigState::FreeEntries() {
  for (auto& row : rows_) {
    for (STRING& entry : row) RtlFreeAnsiString(&entry);
    row.clear();
  }
}

NTSTATUS ConfigState::Initialize() {
  std::unique_lock guard(lock_);
  FreeEntries();
  return STATUS_SUCCESS;
}

NTSTATUS ConfigState::UpdateConfigState(std::uint32_t row, std::uint32_t index, STRING* text) {
  if (row >= kRowCount || index > kMaxIndex || text == nullptr) return STATUS_INVALID_PARAMETER;
  std::unique_lock guard(lock_);
  std::vector<STRING>& entries = rows_[row];
  if (index >= entries.size()) {
    try {
      entries.resize(std::size_t{index} + 1, STRING{0, 0, nullptr});
    } catch (const std::bad_alloc&) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  RtlFreeAnsiString(&entries[index]);
  entries[index] = *text;
  *text = STRING{0, 0, nullptr};
  return STATUS_SUCCESS;
}

std::optional<std::string> ConfigState::StateText() {
  std::shared_lock guard(lock_);
  std::size_t size = 0;
  for (const auto& row : rows_) {
    for (const STRING& entry : row) {
      if (entry.Buffer != nullptr) size += entry.Length + 19u;
    }
  }
  std::string text;
  text.reserve(size);
  for (std::uint32_t row = 0; row < kRowCount; ++row) {
    for (std::uint32_t index = 0; index < rows_[row].size(); ++index) {
      const STRING& entry = rows_[row][index];
      if (entry.Buffer == nullptr) continue;
      const std::string_view value = EntryText(entry);
      // A bar would make the text ambiguous: no state is reported until the entry is replaced.
      if (value.find('|') != std::string_view::npos) return std::nullopt;
      char head[24];
      const int n = std::snprintf(head, sizeof head, "%x,%x,", row, index);
      text.append(head, static_cast<std::size_t>(n));
      text.append(value);
      text.push_back('|');
    }
  }
  return text;
}

void ConfigState::UpdateCloud(IEventBus* bus) {
  // Without a bus a change could not be reported; leaving the hash alone lets the next call report it.
  if (bus == nullptr) return;
  std::lock_guard report(reportLock_);
  std::optional<std::string> text;
  try {
    text = StateText();
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!text) return;

  std::size_t units = 0;
  if (!NT_SUCCESS(QvUtf8ToUtf16(text->data(), text->size(), nullptr, 0, &units))) return;
  // ConfigStateData is a counted string: a longer text cannot be reported.
  if (units * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES) return;
  std::u16string wide(units, u'\0');
  if (!NT_SUCCESS(QvUtf8ToUtf16(text->data(), text->size(), wide.data(), wide.size(), &units))) return;

  std::uint32_t hash = 0;
  MurmurHash3_x86_32(wide.data(), units * sizeof(char16_t), 0, &hash);
  if (hash_.load(std::memory_order_acquire) == hash) return;
  if (!configurationLoaded_.load(std::memory_order_acquire)) {
    hash_.store(hash, std::memory_order_release);
    return;
  }

  UNICODE_STRING data{static_cast<std::uint16_t>(units * sizeof(char16_t)),
                      static_cast<std::uint16_t>(units * sizeof(char16_t)), wide.data()};
  IPopulateEvent* populator = nullptr;
  if (!NT_SUCCESS(Events::PopulateEvent::CreatePopulator(GetConfigurationContext(), &populator))) return;
  IEvent* update = nullptr;
  NTSTATUS status = populator->SetEventType(kConfigStateUpdateType, bus);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kConfigStateHashField, &hash);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kConfigStateDataField, &data);
  if (NT_SUCCESS(status)) status = populator->EventCompleted(&update);
  populator->Release();
  // A state counts as reported only once its update goes to the bus: when building fails, the hash
  // stays as it was and the next call reports the state again. It is stored before the throw so that
  // a report made from inside a synchronous throw is not overwritten by this older one afterwards.
  if (!NT_SUCCESS(status) || update == nullptr) return;
  hash_.store(hash, std::memory_order_release);
  bus->QVThrow(update);
}

void ConfigState::StoreHex(std::uint32_t row, std::uint32_t index, std::uint32_t value) {
  char text[12];
  const int n = std::snprintf(text, sizeof text, "%x", value);
  STRING entry{};
  if (n < 0 || !NewString(text, static_cast<std::size_t>(n), &entry)) return;
  if (!NT_SUCCESS(UpdateConfigState(row, index, &entry))) RtlFreeAnsiString(&entry);
}

void ConfigState::StoreConfigBuild(IEvent* event) {
  const auto* build = FieldOf<UNICODE_STRING>(event, kConfigBuildField);
  if (build == nullptr) return;
  char* text = nullptr;
  std::size_t length = 0;
  if (!NT_SUCCESS(UnicodeStringToUTF8String(&text, &length, build))) return;
  STRING entry{};
  const bool made = NewString(text, length, &entry);
  FreePool(text);
  if (made && !NT_SUCCESS(UpdateConfigState(kConfigBuildRow, 0, &entry))) RtlFreeAnsiString(&entry);
}

void ConfigState::StoreSystemTags(IEvent* event) {
  const auto* field = FieldOf<Tags::ITagCollection*>(event, kTagsField);
  if (field == nullptr || *field == nullptr) return;
  Tags::ITagCollection* tags = *field;
  std::uint32_t count = 0;
  if (!NT_SUCCESS(tags->GetTagCount(&count)) || tags->GetEnumContextLength() > Tags::kTagEnumContextLength) return;

  std::string text;
  const std::size_t capacity = std::size_t{count} * kTagTextChars + 1;
  try {
    text.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return;
  }
  alignas(8) std::uint8_t context[Tags::kTagEnumContextLength] = {};
  std::uint32_t length = Tags::kTagBufferLength;
  _QV_TAG tag{};
  for (NTSTATUS status = tags->GetFirstTag(0, context, &length, &tag); NT_SUCCESS(status);
       status = tags->GetNextTag(context, &length, &tag)) {
    char one[kTagTextChars + 1];
    const int n = std::snprintf(one, sizeof one, "%llx,", static_cast<unsigned long long>(tag.Value));
    // More tags than the collection counted: the text would not fit its buffer, so nothing is stored.
    if (text.size() + static_cast<std::size_t>(n) >= capacity) return;
    text.append(one, static_cast<std::size_t>(n));
    length = Tags::kTagBufferLength;
  }
  if (!text.empty()) text.pop_back();
  STRING entry{};
  if (!NewString(text.data(), text.size(), &entry)) return;
  if (!NT_SUCCESS(UpdateConfigState(kSystemTagsRow, 0, &entry))) RtlFreeAnsiString(&entry);
}

NTSTATUS ConfigState::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (event == nullptr) return STATUS_SUCCESS;
  // Families are recognised by their base id, in every version.
  switch (event->GetEventType() & 0xFFFF) {
    case kConfigurationLoadedType & 0xFFFF:
      configurationLoaded_.store(true, std::memory_order_release);
      StoreConfigBuild(event);
      break;
    case kChannelVersionRequiredType & 0xFFFF: {
      const auto* channel = FieldOf<std::int32_t>(event, kChannelIdField);
      const auto* version = FieldOf<std::uint32_t>(event, kChannelVersionField);
      // A negative channel id reads as an index above 999 and is refused.
      if (channel != nullptr && version != nullptr) {
        StoreHex(kChannelVersionRow, static_cast<std::uint32_t>(*channel), *version);
      }
      break;
    }
    case kCurrentSystemTagsType & 0xFFFF:
      StoreSystemTags(event);
      break;
    case kCurrentUninstallTokenInfoType & 0xFFFF:
      if (const auto* seed = FieldOf<std::uint32_t>(event, kUninstallTokenSeedIdField)) {
        StoreHex(kUninstallTokenRow, 0, *seed);
      }
      break;
    default:
      return STATUS_SUCCESS;
  }
  UpdateCloud(context != nullptr ? context->Bus : nullptr);
  return STATUS_SUCCESS;
}

}  // namespace ConfigState
