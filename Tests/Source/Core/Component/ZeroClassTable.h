#pragma once
// Class tables for tests that build the embedded configuration "Zero": the daemon's own table belongs
// to the program, so a core test makes one with a row for every class the configuration's modules list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Source/Core/Channels/ChannelProcessor.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/ConfigState/ConfigState.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/FileType/FileClassifier.h"
#include "Source/Core/FileType/FileType.h"
#include "Source/Core/Filters/BlockAndWaitFilter.h"
#include "Source/Core/Filters/DeterministicFilter.h"
#include "Source/Core/Identifiers/FileHash.h"
#include "Source/Core/Identifiers/Hash.h"
#include "Source/Core/Storage/StorageManagerClass.h"
#include "Source/Core/Tags/TagSet.h"
#include "Source/Core/WorkQueue/WorkQueuePassive.h"
#include "Source/Core/WorkQueue/WorkQueueTest.h"

namespace ZeroClasses {

// The classes the core library builds, with their own factories.
inline std::vector<Com::ClassTableRow> CoreRows() {
  using namespace ClassIds;
  return {
      {kConfigurationManager, "ConfigurationManager", &ConfigurationManager::ConfigurationManager::CreateInstance},
      {kEventBus, "EventBus", &EventBus::EventBus::CreateInstance},
      {kErrorManager, "ErrorManager", &Error::ErrorManager::CreateInstance},
      {kPopulateEvent, "PopulateEvent", &Events::PopulateEvent::Create},
      {kDeterministicFilter, "DeterministicFilter", &Filter::DeterministicFilter::CreateInstance},
      {kWorkQueuePassive, "WorkQueuePassive", &WorkQueue::WorkQueuePassive::CreateInstance},
      {kWorkQueueTest, "WorkQueueTest", &WorkQueue::WorkQueueTest::CreateInstance},
      {kFileType, "FileType", &Utils::FileType::CreateInstance},
      {kTagSet, "TagSet", &Tags::TagSet::CreateInstance},
      {kBlockAndWaitFilter, "BlockAndWaitFilter", &Filter::BlockAndWaitFilter::CreateInstance},
      {kFileClassifier, "FileClassifier", &Classification::FileClassifier::CreateInstance},
      {kConfigState, "ConfigState", &ConfigState::ConfigState::CreateInstance},
      {kStorageManager, "StorageManager", &StorageManager::CloneInstance},
      {kHash, "Hash", &Crypto::HashClass::CreateInstance},
      {kChannelProcessor, "ChannelProcessor", &Vuvazariv::ChannelProcessor::CreateInstance},
      {kFileHash, "FileHash", &Utils::FileHash::CreateInstance},
  };
}

// The core's row of `classId`.
inline Com::ClassTableRow CoreRow(std::uint32_t classId) {
  for (const Com::ClassTableRow& row : CoreRows()) {
    if (row.classId == classId) return row;
  }
  ADD_FAILURE() << "the core builds no class " << std::hex << classId;
  return {classId, "missing", &Com::ClassNotBuilt};
}

// Every class id the embedded configuration's modules list, in order, once each.
inline std::vector<std::uint32_t> ListedClassIds() {
  auto zero = ConfigurationManager::EmbeddedConfigZero();
  std::vector<std::uint8_t> bytes(zero.begin(), zero.end());
  EXPECT_EQ(ConfigurationManager::ValidateAndFixUpConfig(bytes.data(), bytes.size()), STATUS_SUCCESS);
  const ConfigurationManager::ConfigReader reader(bytes.data(), bytes.size());
  ConfigurationManager::RootRecord root;
  EXPECT_EQ(reader.ReadRoot(&root), STATUS_SUCCESS);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t m = 0; m < root.moduleCount; ++m) {
    ConfigurationManager::ModuleRecord module;
    EXPECT_EQ(reader.ReadModule(root, m, &module), STATUS_SUCCESS);
    for (std::uint32_t c = 0; c < module.classCount; ++c) {
      if (std::ranges::find(ids, module.ClassId(c)) == ids.end()) ids.push_back(module.ClassId(c));
    }
  }
  return ids;
}

// A row for every listed class answering with `standIn`, except the classes `built` gives (a later row
// of `built` wins over an earlier one of the same id); rows of `built` for classes the configuration
// does not list follow.
inline std::vector<Com::ClassTableRow> Table(Com::ClassFactory standIn, const std::vector<Com::ClassTableRow>& built) {
  const auto find = [&built](std::uint32_t id) {
    const auto it = std::ranges::find_if(built.rbegin(), built.rend(),
                                         [id](const Com::ClassTableRow& r) { return r.classId == id; });
    return it == built.rend() ? nullptr : &*it;
  };
  std::vector<Com::ClassTableRow> rows;
  for (std::uint32_t id : ListedClassIds()) {
    const Com::ClassTableRow* own = find(id);
    rows.push_back(own != nullptr ? *own : Com::ClassTableRow{id, "stand-in", standIn});
  }
  for (const Com::ClassTableRow& row : built) {
    const bool present =
        std::ranges::any_of(rows, [&row](const Com::ClassTableRow& r) { return r.classId == row.classId; });
    if (!present) rows.push_back(*find(row.classId));
  }
  return rows;
}

// The core's classes and `more` (which wins), as one list for Table.
inline std::vector<Com::ClassTableRow> CoreRowsAnd(std::initializer_list<Com::ClassTableRow> more) {
  std::vector<Com::ClassTableRow> rows = CoreRows();
  rows.insert(rows.end(), more);
  return rows;
}

}  // namespace ZeroClasses
