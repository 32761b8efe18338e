// Runs a fuzzed sequence of operations on two tag states and checks every answer against a plain
// model: a map from ordering key (class and number) to the one tag stored under it. The tags come from
// a small pool that mixes bitmap tags, tags with further bits over the same small keys, the 511/512
// edge and tags of other classes, so that both parts of a state and their meeting point are exercised.
// After every step the enumeration, count, membership, first-by-key look-up and a round trip through a
// storage record must agree with the model, and the two sets' equality and subset answers with the
// models'.
//
// Input: pairs of bytes, an operation and a tag pick (the pick's low bits choose from the pool, and
// bit 7 chooses the second state as the target).

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Storage/StorageManager.h"
#include "Source/Core/Tags/TagRecord.h"
#include "Source/Core/Tags/TagSet.h"
#include "Source/Core/Tags/TagState.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

using Model = std::map<std::uint64_t, std::uint64_t>;  // key -> tag

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint64_t kFurther = std::uint64_t{1} << 48;
constexpr std::uint64_t kClass1 = std::uint64_t{1} << 32;
// clang-format off
constexpr std::uint64_t kPool[] = {
    0, 1, 5, 6, 510, 511, 512, 513, 1000,
    kFurther, kFurther | 5, (2 * kFurther) | 5, kFurther | 511, kFurther | 512, kFurther | 1000,
    kClass1, kClass1 | 5, kFurther | kClass1 | 5, 0xFFFF000000000006ull, 0x0000FFFFFFFFFFFFull};
// clang-format on
constexpr std::size_t kPoolSize = sizeof(kPool) / sizeof(kPool[0]);

struct StateDeleter {
  void operator()(Tags::TagState* state) const { state->Release(); }
};
using StatePtr = std::unique_ptr<Tags::TagState, StateDeleter>;

StatePtr NewState() {
  Tags::TagState* raw = nullptr;
  Check(Tags::TagState::Create(&raw) == STATUS_SUCCESS);
  return StatePtr(raw);
}

std::uint64_t Key(std::uint64_t tag) { return Tags::TagOrderKey(tag); }

void AddToModel(Model& model, std::uint64_t tag) { model.emplace(Key(tag), tag); }

// What the state enumerates, with kEnumerateArrayOnly or without.
Model Enumerate(const Tags::TagState& state, std::uint32_t flags, std::size_t* steps) {
  Model seen;
  _QV_TAG_ENUMERATION context{};
  std::uint64_t tag = 0;
  std::uint64_t previous = 0;
  *steps = 0;
  for (NTSTATUS status = state.GetFirst(flags, &context, &tag); status == STATUS_SUCCESS;
       status = state.GetNext(&context, &tag)) {
    Check(*steps == 0 || Key(tag) > previous);  // strictly ascending by key
    previous = Key(tag);
    seen.emplace(Key(tag), tag);
    ++*steps;
    Check(*steps <= 4096);
  }
  return seen;
}

void CheckAgainst(const Tags::TagState& state, const Model& model) {
  std::size_t steps = 0;
  Check(Enumerate(state, 0, &steps) == model);
  Check(steps == model.size());
  std::uint32_t count = 0;
  Check(state.Count(&count) == STATUS_SUCCESS && count == model.size());
  Check(state.IsEmpty() == model.empty());
  for (std::uint64_t probe : kPool) {
    Check(state.Exists(probe) == model.contains(Key(probe)));
    std::uint64_t first = 0;
    const NTSTATUS status = state.FirstByTag(probe, &first);
    const auto expected = model.lower_bound(Key(probe));
    if (expected == model.end()) {
      Check(status == STATUS_NO_MORE_ENTRIES);
    } else {
      Check(status == STATUS_SUCCESS && first == expected->second);
    }
  }
  // Array-only enumeration: exactly the tags that are not bitmap tags, in key order from 512 on.
  Model arrayOnly = Enumerate(state, Tags::kEnumerateArrayOnly, &steps);
  for (const auto& [key, tag] : arrayOnly) Check(key >= Tags::kBitmapTagCount && model.contains(key));
  for (const auto& [key, tag] : model) Check(key < Tags::kBitmapTagCount || arrayOnly.contains(key));
}

// Writes the state into a record and reads it into a fresh state: the same tags, value for value.
void CheckRoundTrip(const Tags::TagState& state, const Model& model) {
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const _STM_FIELD_DEFINITION fields[3] = {{other, 1, 16}, {Tags::GUID_BITMAP_0, 3, 64}, {Tags::GUID_LONG_TAGS, 3, 0}};
  const _STM_RECORD_DEFINITION definition{3, fields};
  std::unique_ptr<_STM_RECORD_DESCRIPTOR, decltype(&StorageManager::FreeRecordDescriptor)> record(
      StorageManager::AllocateRecordDescriptor(3), &StorageManager::FreeRecordDescriptor);
  Check(record != nullptr);
  Check(state.WriteTags(&definition, record.get()) == STATUS_SUCCESS);
  StatePtr reread = NewState();
  Check(reread->AddTagsFromRecord(&definition, record.get()) == STATUS_SUCCESS);
  std::size_t steps = 0;
  Check(Enumerate(*reread, 0, &steps) == model);
}

bool ModelSubset(const Model& a, const Model& b) {
  for (const auto& [key, tag] : a) {
    if (!b.contains(key)) return false;
  }
  return true;
}

struct SetReleaser {
  void operator()(Tags::ITagSet* set) const { set->Release(); }
};

// The sets' comparisons, made from copies of the two states.
void CheckComparisons(const Model& first, const Model& second) {
  auto make = [](const Model& model) {
    Tags::ITagSet* raw = nullptr;
    Check(Tags::CreateTagSet(nullptr, &raw) == STATUS_SUCCESS);
    std::unique_ptr<Tags::ITagSet, SetReleaser> set(raw);
    for (const auto& [key, tag] : model) {
      const _QV_TAG value{tag};
      const _QV_TAG* pointer = &value;
      Check(set->PopulateByArray(&pointer, 1) == STATUS_SUCCESS);
    }
    return set;
  };
  auto a = make(first);
  auto b = make(second);
  std::uint8_t answer = 0;
  Check(a->IsEqual(b.get(), &answer) == STATUS_SUCCESS);
  Check((answer != 0) == (ModelSubset(first, second) && ModelSubset(second, first)));
  Check(a->IsSubset(b.get(), &answer) == STATUS_SUCCESS && (answer != 0) == ModelSubset(first, second));
  Check(a->IsSuperset(b.get(), &answer) == STATUS_SUCCESS && (answer != 0) == ModelSubset(second, first));
  // Limits: the second set's first and second tags (or its one tag twice).
  if (!second.empty()) {
    const std::uint64_t low = second.begin()->first;
    const std::uint64_t high = second.size() > 1 ? std::next(second.begin())->first : low;
    bool expected = false;
    for (const auto& [key, tag] : first) expected = expected || (key >= low && key <= high);
    Check(a->TagExistsInLimits(b.get(), &answer) == STATUS_SUCCESS && (answer != 0) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  StatePtr states[2] = {NewState(), NewState()};
  Model models[2];
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] % 8;
    const std::size_t target = (data[i + 1] >> 7) & 1;
    const std::uint64_t tag = kPool[(data[i + 1] & 0x7F) % kPoolSize];
    Tags::TagState& state = *states[target];
    Model& model = models[target];
    Tags::TagState& other = *states[1 - target];
    const Model& otherModel = models[1 - target];
    switch (op) {
      case 0:
      case 1:
        Check(state.AddTag(tag) == STATUS_SUCCESS);
        AddToModel(model, tag);
        break;
      case 2:
        state.RemoveTag(tag);
        model.erase(Key(tag));
        break;
      case 3:
        Check(state.AddState(other) == STATUS_SUCCESS);
        for (const auto& [key, value] : otherModel) model.emplace(key, value);
        break;
      case 4:
        state.RemoveState(other);
        for (const auto& [key, value] : otherModel) model.erase(key);
        break;
      case 5: {
        // Limits remove the tags of keys from 512 on only, within [low, high] by key.
        const std::uint64_t high = kPool[(data[i + 1] * 7u) % kPoolSize];
        state.RemoveRange(tag, high);
        const std::uint64_t from = Key(tag) < Tags::kBitmapTagCount ? Tags::kBitmapTagCount : Key(tag);
        for (auto it = model.begin(); it != model.end();) {
          it = (it->first >= from && it->first <= Key(high)) ? model.erase(it) : std::next(it);
        }
        break;
      }
      case 6:
        state.Swap(other);
        std::swap(models[0], models[1]);
        break;
      case 7:
        CheckRoundTrip(state, model);
        break;
    }
    CheckAgainst(*states[0], models[0]);
    CheckAgainst(*states[1], models[1]);
  }
  CheckComparisons(models[0], models[1]);
  CheckComparisons(models[1], models[0]);
  return 0;
}
