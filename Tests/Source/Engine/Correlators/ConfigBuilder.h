#pragma once
// Test-side builder of correlator configuration blobs. Records are described as plain structs and
// laid out packed, little-endian; references are written as offsets from the blob's start and their
// slots remembered, so a test can patch fields and then relocate the blob to addresses.

#include "Source/Engine/Correlators/ConfigLayout.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace CorrelatorsTest {

struct EnlistmentModel {
  std::uint16_t Table = 0;
  std::vector<std::uint16_t> Dimensions;
};

struct LookupModel {
  std::vector<std::uint16_t> KeyFields;
  std::uint16_t Parent = 0xFFFF;
  std::vector<std::uint16_t> Projection;
  std::uint16_t InstanceTable = 0;
  std::uint16_t WildcardTable = 0xFFFF;
  std::vector<EnlistmentModel> Enlistments;
  std::uint16_t Accumulators = 1;
  std::uint16_t CaptureSlots = 0;
  std::uint16_t CaptureSlot = 0xFFFF;
  std::vector<std::uint16_t> CaptureFields;
};

struct ActionModel {
  std::uint16_t Kind = 0;
  std::uint64_t GuardLow = 0;
  std::uint64_t GuardHigh = ~std::uint64_t{0};
  std::uint16_t Accumulator = 0;
  std::uint64_t Operand = 0;
};

struct ParameterModel {
  std::uint16_t Field = 0;
  std::vector<std::vector<std::uint8_t>> Values;
};

struct RollupModel {
  std::uint32_t EventType = 0;
  std::vector<std::uint16_t> Dimensions;  // triples: target field, source, dimension index
  std::vector<std::uint16_t> Fields;      // pairs: target field, source field
  std::vector<ParameterModel> Parameters;
  std::vector<std::uint16_t> Accumulators;  // pairs: target field, accumulator index
  std::uint16_t StateField = 0xFFFF;
};

struct TimerModel {
  std::uint64_t Key = 0;
  std::uint32_t DelayMs = 0;
  std::uint16_t Id = 0;
};

struct SpecModel {
  std::uint64_t Id = 1;
  std::uint16_t Flags = 0;
  std::uint16_t WildcardTables = 0;
  std::uint16_t InstanceTables = 1;
  std::vector<LookupModel> Lookups;
  std::uint16_t InputsPerState = 1;
  std::vector<std::uint16_t> Cells;  // pairs: next state, action list
  std::vector<std::vector<ActionModel>> ActionLists;
  std::vector<RollupModel> Rollups;
  std::vector<TimerModel> Timers;
};

struct ConfigModel {
  std::uint32_t Version = 7;
  std::vector<SpecModel> Specs;
};

// A laid-out blob: bytes with offset references, and where each record landed.
struct BuiltConfig {
  std::vector<std::uint8_t> Bytes;
  std::vector<std::size_t> ReferenceSlots;
  std::vector<std::size_t> SpecOffsets;
  std::vector<std::vector<std::size_t>> LookupOffsets;  // per correlator
  std::vector<std::size_t> MatrixOffsets;               // per correlator
  std::vector<std::size_t> FirstActionOffsets;          // per correlator: the first action of list 0, if any

  void PutU16(std::size_t at, std::uint16_t v) { std::memcpy(Bytes.data() + at, &v, 2); }
  void PutU64(std::size_t at, std::uint64_t v) { std::memcpy(Bytes.data() + at, &v, 8); }

  // A copy whose references hold the addresses of their targets inside the copy, with `room` zero bytes
  // after the blob.
  std::vector<std::uint8_t> Relocated(std::size_t room = 0) const {
    std::vector<std::uint8_t> copy = Bytes;
    copy.resize(Bytes.size() + room);
    const auto base = reinterpret_cast<std::uint64_t>(copy.data());
    for (std::size_t slot : ReferenceSlots) {
      std::uint64_t v;
      std::memcpy(&v, copy.data() + slot, 8);
      v += base;
      std::memcpy(copy.data() + slot, &v, 8);
    }
    return copy;
  }
};

class ConfigBuilder {
 public:
  static BuiltConfig Build(const ConfigModel& model) {
    ConfigBuilder b;
    b.out_.Bytes.resize(Correlators::Layout::kConfigSize);
    b.U32(0, model.Version);
    b.U16(4, static_cast<std::uint16_t>(model.Specs.size()));
    const std::size_t specs = b.Grow(model.Specs.size() * Correlators::Layout::kSpecSize);
    b.Ref(6, specs);
    for (std::size_t s = 0; s < model.Specs.size(); ++s)
      b.Spec(specs + s * Correlators::Layout::kSpecSize, model.Specs[s]);
    return b.out_;
  }

 private:
  std::size_t Grow(std::size_t n) {
    const std::size_t at = out_.Bytes.size();
    out_.Bytes.resize(at + n);
    return at;
  }
  void U16(std::size_t at, std::uint16_t v) { std::memcpy(out_.Bytes.data() + at, &v, 2); }
  void U32(std::size_t at, std::uint32_t v) { std::memcpy(out_.Bytes.data() + at, &v, 4); }
  void U64(std::size_t at, std::uint64_t v) { std::memcpy(out_.Bytes.data() + at, &v, 8); }
  void Ref(std::size_t slot, std::size_t target) {
    U64(slot, target);
    out_.ReferenceSlots.push_back(slot);
  }
  std::size_t U16Array(const std::vector<std::uint16_t>& values) {
    const std::size_t at = Grow(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) U16(at + 2 * i, values[i]);
    return at;
  }
  std::size_t RawArray(const std::vector<std::uint8_t>& bytes) {
    const std::size_t at = Grow(Correlators::Layout::kRawArraySize);
    const std::size_t data = Grow(bytes.size());
    if (!bytes.empty()) std::memcpy(out_.Bytes.data() + data, bytes.data(), bytes.size());
    U16(at, static_cast<std::uint16_t>(bytes.size()));
    Ref(at + 2, data);
    return at;
  }

  void Spec(std::size_t at, const SpecModel& m) {
    using namespace Correlators::Layout;
    out_.SpecOffsets.push_back(at);
    U64(at + kSpecId, m.Id);
    U16(at + kSpecFlags, m.Flags);
    U16(at + kSpecWildcardTableCount, m.WildcardTables);
    U16(at + kSpecInstanceTableCount, m.InstanceTables);
    U16(at + kSpecLookupCount, static_cast<std::uint16_t>(m.Lookups.size()));
    const std::size_t lookups = Grow(m.Lookups.size() * kLookupSize);
    Ref(at + kSpecLookups, lookups);
    out_.LookupOffsets.emplace_back();
    for (std::size_t i = 0; i < m.Lookups.size(); ++i) Lookup(lookups + i * kLookupSize, m.Lookups[i]);
    U16(at + kSpecCellCount, static_cast<std::uint16_t>(m.Cells.size() / 2));
    U16(at + kSpecInputsPerState, m.InputsPerState);
    const std::size_t matrix = U16Array(m.Cells);
    out_.MatrixOffsets.push_back(matrix);
    Ref(at + kSpecMatrix, matrix);
    U16(at + kSpecActionListCount, static_cast<std::uint16_t>(m.ActionLists.size()));
    const std::size_t lists = Grow(m.ActionLists.size() * kListSize);
    Ref(at + kSpecActionLists, lists);
    out_.FirstActionOffsets.push_back(0);
    for (std::size_t l = 0; l < m.ActionLists.size(); ++l) {
      const auto& list = m.ActionLists[l];
      U16(lists + l * kListSize, static_cast<std::uint16_t>(list.size()));
      const std::size_t actions = Grow(list.size() * kActionSize);
      if (l == 0) out_.FirstActionOffsets.back() = actions;
      Ref(lists + l * kListSize + kListActions, actions);
      for (std::size_t a = 0; a < list.size(); ++a) {
        const std::size_t p = actions + a * kActionSize;
        U16(p + kActionKind, list[a].Kind);
        U64(p + kActionGuardLow, list[a].GuardLow);
        U64(p + kActionGuardHigh, list[a].GuardHigh);
        U16(p + kActionAccumulator, list[a].Accumulator);
        U64(p + kActionOperand, list[a].Operand);
      }
    }
    U16(at + kSpecRollupCount, static_cast<std::uint16_t>(m.Rollups.size()));
    const std::size_t rollups = Grow(m.Rollups.size() * kRollupSize);
    Ref(at + kSpecRollups, rollups);
    for (std::size_t r = 0; r < m.Rollups.size(); ++r) Rollup(rollups + r * kRollupSize, m.Rollups[r]);
    U16(at + kSpecTimerCount, static_cast<std::uint16_t>(m.Timers.size()));
    const std::size_t timers = Grow(m.Timers.size() * kTimerSize);
    Ref(at + kSpecTimers, timers);
    for (std::size_t t = 0; t < m.Timers.size(); ++t) {
      U64(timers + t * kTimerSize + kTimerKey, m.Timers[t].Key);
      U32(timers + t * kTimerSize + kTimerDelay, m.Timers[t].DelayMs);
      U16(timers + t * kTimerSize + kTimerId, m.Timers[t].Id);
    }
  }

  void Lookup(std::size_t at, const LookupModel& m) {
    using namespace Correlators::Layout;
    out_.LookupOffsets.back().push_back(at);
    U16(at + kLookupKeyFieldCount, static_cast<std::uint16_t>(m.KeyFields.size()));
    Ref(at + kLookupKeyFields, U16Array(m.KeyFields));
    U16(at + kLookupParent, m.Parent);
    U16(at + kLookupProjectionCount, static_cast<std::uint16_t>(m.Projection.size()));
    Ref(at + kLookupProjection, U16Array(m.Projection));
    U16(at + kLookupInstanceTable, m.InstanceTable);
    U16(at + kLookupWildcardTable, m.WildcardTable);
    U16(at + kLookupEnlistmentCount, static_cast<std::uint16_t>(m.Enlistments.size()));
    const std::size_t enlist = Grow(m.Enlistments.size() * kEnlistSize);
    Ref(at + kLookupEnlistments, enlist);
    for (std::size_t e = 0; e < m.Enlistments.size(); ++e) {
      const std::size_t p = enlist + e * kEnlistSize;
      U16(p + kEnlistTable, m.Enlistments[e].Table);
      U16(p + kEnlistDimensionCount, static_cast<std::uint16_t>(m.Enlistments[e].Dimensions.size()));
      Ref(p + kEnlistDimensions, U16Array(m.Enlistments[e].Dimensions));
    }
    U16(at + kLookupAccumulatorCount, m.Accumulators);
    U16(at + kLookupCaptureSlotCount, m.CaptureSlots);
    U16(at + kLookupCaptureSlot, m.CaptureSlot);
    U16(at + kLookupCaptureFieldCount, static_cast<std::uint16_t>(m.CaptureFields.size()));
    Ref(at + kLookupCaptureFields, U16Array(m.CaptureFields));
  }

  void Rollup(std::size_t at, const RollupModel& m) {
    using namespace Correlators::Layout;
    U32(at + kRollupEventType, m.EventType);
    U16(at + kRollupDimensionCount, static_cast<std::uint16_t>(m.Dimensions.size() / 3));
    Ref(at + kRollupDimensions, U16Array(m.Dimensions));
    U16(at + kRollupFieldCount, static_cast<std::uint16_t>(m.Fields.size() / 2));
    Ref(at + kRollupFields, U16Array(m.Fields));
    U16(at + kRollupParameterCount, static_cast<std::uint16_t>(m.Parameters.size()));
    const std::size_t params = Grow(m.Parameters.size() * kParameterItemSize);
    Ref(at + kRollupParameters, params);
    for (std::size_t p = 0; p < m.Parameters.size(); ++p) {
      const auto& param = m.Parameters[p];
      const std::size_t item = params + p * kParameterItemSize;
      U16(item, param.Field);
      U16(item + 2, static_cast<std::uint16_t>(param.Values.size()));
      // The raw arrays of one parameter are consecutive: lay out the headers first, then the bytes.
      const std::size_t arrays = Grow(param.Values.size() * kRawArraySize);
      Ref(item + 4, arrays);
      for (std::size_t v = 0; v < param.Values.size(); ++v) {
        const std::size_t data = Grow(param.Values[v].size());
        if (!param.Values[v].empty())
          std::memcpy(out_.Bytes.data() + data, param.Values[v].data(), param.Values[v].size());
        U16(arrays + v * kRawArraySize, static_cast<std::uint16_t>(param.Values[v].size()));
        Ref(arrays + v * kRawArraySize + 2, data);
      }
    }
    U16(at + kRollupAccumulatorCount, static_cast<std::uint16_t>(m.Accumulators.size() / 2));
    Ref(at + kRollupAccumulators, U16Array(m.Accumulators));
    U16(at + kRollupStateField, m.StateField);
  }

  BuiltConfig out_;
};

// A small valid specification: two lookups (the second the parent of the first), one wildcard
// table, two inputs and states 0..2, one action list with each kind, one rollup and one timer.
inline SpecModel SampleSpec(std::uint64_t id) {
  SpecModel s;
  s.Id = id;
  s.WildcardTables = 1;
  s.InstanceTables = 2;
  LookupModel child;
  child.KeyFields = {10, 11};
  child.Parent = 1;
  child.Projection = {0};
  child.InstanceTable = 0;
  child.Enlistments = {EnlistmentModel{0, {1}}};
  child.Accumulators = 2;
  child.CaptureSlots = 1;
  child.CaptureSlot = 0;
  child.CaptureFields = {12};
  LookupModel parent;
  parent.KeyFields = {10};
  parent.InstanceTable = 1;
  parent.WildcardTable = 0;
  s.Lookups = {child, parent};
  s.InputsPerState = 2;
  s.Cells = {1, 0, 0, 0xFFFF, 2, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF};
  s.ActionLists = {{ActionModel{0, 0, ~0ull, 0, 1}, ActionModel{1, 0, ~0ull, 0, 2}, ActionModel{2, 0, ~0ull, 0, 0},
                    ActionModel{3, 0, ~0ull, 0, 0}, ActionModel{4, 0, ~0ull, 0, 0}, ActionModel{5, 0, ~0ull, 0, 7},
                    ActionModel{6, 0, ~0ull, 1, 9}, ActionModel{7, 0, ~0ull, 1, 12}, ActionModel{8, 0, ~0ull, 0, 1}}};
  RollupModel rollup;
  rollup.EventType = 0x10000123;
  rollup.Dimensions = {20, 0, 0};
  rollup.Fields = {21, 12};
  rollup.Parameters = {ParameterModel{22, {{1, 2, 3}}}, ParameterModel{23, {{1}, {2, 2}}}};
  rollup.Accumulators = {24, 0};
  rollup.StateField = 25;
  s.Rollups = {rollup};
  s.Timers = {TimerModel{(id << 20) | (0 << 12) | 1, 500, 7}};
  return s;
}

}  // namespace CorrelatorsTest
