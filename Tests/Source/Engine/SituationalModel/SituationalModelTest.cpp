// The situational model: result sets (rows newest first, columns, attribute data and the component
// references they hold) and the unique-id service's policy calls.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Source/Engine/SituationalModel/ResultSet.h"
#include "Source/Engine/SituationalModel/Uid.h"

namespace {

using namespace SituationalModel;

constexpr GUID kName = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class ResultSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IComponent* component = nullptr;
    ASSERT_EQ(ResultSet::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    void* query = nullptr;
    void* populate = nullptr;
    ASSERT_EQ(component->QueryInterface(ISmQueryResultSet::kInterfaceId, &query), STATUS_SUCCESS);
    ASSERT_EQ(component->QueryInterface(ISmPopulateResultSet::kInterfaceId, &populate), STATUS_SUCCESS);
    void* other = &query;
    EXPECT_EQ(component->QueryInterface(InterfaceIds::kEventReceiver, &other), STATUS_NOINTERFACE);
    component->Release();
    query_ = static_cast<ISmQueryResultSet*>(query);
    populate_ = static_cast<ISmPopulateResultSet*>(populate);
  }
  void TearDown() override {
    query_->Release();
    populate_->Release();
  }

  // A row whose column 0 holds `value`.
  void AddRow(std::uint32_t value) {
    _SM_ATTRIBUTE* attributes = nullptr;
    ASSERT_EQ(populate_->AllocateRow(&attributes), STATUS_SUCCESS);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes[0].Data, nullptr) << "a new row is zeroed";
    ASSERT_EQ(populate_->PopulateAttribute(&attributes[0], &kName, &value, sizeof value), STATUS_SUCCESS);
  }
  std::uint32_t ValueOfRow(std::uint32_t row) {
    EXPECT_EQ(query_->SetCurrentRow(row), STATUS_SUCCESS);
    _SM_ATTRIBUTE attribute{};
    EXPECT_EQ(query_->GetAttributeByColumn(0, &attribute), STATUS_SUCCESS);
    EXPECT_EQ(attribute.Guid, kName);
    EXPECT_EQ(attribute.DataLength, 4u);
    std::uint32_t value = 0;
    if (attribute.Data != nullptr) std::memcpy(&value, attribute.Data, sizeof value);
    return value;
  }

  ISmQueryResultSet* query_ = nullptr;
  ISmPopulateResultSet* populate_ = nullptr;
};

TEST_F(ResultSetTest, RowsAreNumberedNewestFirst) {
  ASSERT_EQ(populate_->SetColumnCount(2), STATUS_SUCCESS);
  _SM_ATTRIBUTE attribute{};
  EXPECT_EQ(query_->GetAttributeByColumn(0, &attribute), STATUS_INVALID_PARAMETER) << "no current row yet";
  AddRow(100);
  AddRow(200);
  AddRow(300);
  EXPECT_EQ(query_->GetRowCount(), 3u);
  EXPECT_EQ(query_->GetColumnCount(), 2u);
  EXPECT_EQ(query_->GetAttributeByColumn(0, &attribute), STATUS_INVALID_PARAMETER) << "still no current row";
  EXPECT_EQ(ValueOfRow(0), 300u) << "row 0 is the third row allocated";
  EXPECT_EQ(ValueOfRow(1), 200u);
  EXPECT_EQ(ValueOfRow(2), 100u);
  EXPECT_EQ(query_->SetCurrentRow(3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(query_->GetAttributeByColumn(2, &attribute), STATUS_INVALID_PARAMETER);
  // Column 1 was never populated: a null attribute, no error.
  ASSERT_EQ(query_->SetCurrentRow(0), STATUS_SUCCESS);
  EXPECT_EQ(query_->GetAttributeByColumn(1, &attribute), STATUS_SUCCESS);
  EXPECT_EQ(attribute.Data, nullptr);
  EXPECT_EQ(attribute.DataLength, 0u);
}

TEST_F(ResultSetTest, ColumnCountsAreCheckedBeforeARowIsAdded) {
  _SM_ATTRIBUTE* attributes = nullptr;
  EXPECT_EQ(populate_->AllocateRow(&attributes), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(query_->GetRowCount(), 0u) << "no row added with 0 columns";
  ASSERT_EQ(populate_->SetColumnCount(0x8000000), STATUS_SUCCESS);
  EXPECT_EQ(populate_->AllocateRow(&attributes), STATUS_INTEGER_OVERFLOW);
  ASSERT_EQ(populate_->SetColumnCount(0x7FFFFFF), STATUS_SUCCESS);
  ASSERT_EQ(populate_->SetColumnCount(1), STATUS_SUCCESS);
  AddRow(1);
  // The row has one attribute: a wider count would let readers past it.
  EXPECT_EQ(populate_->SetColumnCount(4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(query_->GetColumnCount(), 1u);
  populate_->FreeResultSet();
  EXPECT_EQ(query_->GetRowCount(), 0u);
  _SM_ATTRIBUTE attribute{};
  EXPECT_EQ(query_->GetAttributeByColumn(0, &attribute), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(populate_->SetColumnCount(4), STATUS_SUCCESS);
}

// Counts its references.
class Counted final : public QVComponent<IEventReceiver> {
 public:
  Counted() : QVComponent(nullptr) {}
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
};

TEST_F(ResultSetTest, ComponentReferencesAreReleasedWithTheResultSetAndDataIsOwned) {
  ASSERT_EQ(populate_->SetColumnCount(3), STATUS_SUCCESS);
  auto* referenced = new Counted;
  referenced->AddRef();  // the reference handed to the result set
  IComponent* pointer = referenced->AsComponent();
  _SM_ATTRIBUTE* attributes = nullptr;
  ASSERT_EQ(populate_->AllocateRow(&attributes), STATUS_SUCCESS);
  ASSERT_EQ(populate_->PopulateAttribute(&attributes[0], &kComponentReferenceAttribute, &pointer, sizeof pointer),
            STATUS_SUCCESS);
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_EQ(populate_->PopulateAttribute(&attributes[1], &kName, bytes.data(), 3), STATUS_SUCCESS);
  bytes[0] = 9;  // the result set keeps its own copy
  ASSERT_EQ(populate_->PopulateAttribute(&attributes[2], &kName, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(attributes[2].Guid, kName);
  EXPECT_EQ(attributes[2].Data, nullptr);
  EXPECT_EQ(static_cast<std::uint8_t*>(attributes[1].Data)[0], 1);
  // Populating again replaces the data without leaking it.
  ASSERT_EQ(populate_->PopulateAttribute(&attributes[1], &kName, bytes.data(), 2), STATUS_SUCCESS);
  EXPECT_EQ(attributes[1].DataLength, 2u);
  EXPECT_EQ(referenced->GetRefCountUnsafe(), 2u);
  populate_->FreeResultSet();
  EXPECT_EQ(referenced->GetRefCountUnsafe(), 1u);
  referenced->Release();
}

// A stand-in kernel policy that knows one unique id, recording what it is asked.
std::vector<std::uint8_t> gLastBlock;
int gLastCommand = 0;
int FakePolicy(const char* policy, int command, void* argument) {
  if (std::strcmp(policy, "qv_mac_policy") != 0) return -1;
  gLastCommand = command;
  auto* block = static_cast<std::uint8_t*>(argument);
  gLastBlock.assign(block, block + (command == 1 ? 24 : 40));
  if (command == 1) {
    const std::uint64_t uid = 0x1122334455667788;
    std::memcpy(block + 16, &uid, 8);
  } else {
    for (int i = 0; i < 24; ++i) block[16 + i] = static_cast<std::uint8_t>(i + 1);
  }
  return 0;
}

TEST(Uid, LookUpsAskThePolicyAndFailWithoutIt) {
  IComponent* first = nullptr;
  IComponent* second = nullptr;
  ASSERT_EQ(Uid::CreateInstance(nullptr, &first), STATUS_SUCCESS);
  ASSERT_EQ(Uid::CreateInstance(nullptr, &second), STATUS_SUCCESS);
  EXPECT_EQ(first, second) << "one per process";
  void* state = nullptr;
  ASSERT_EQ(first->QueryInterface(IUidState::kInterfaceId, &state), STATUS_SUCCESS);
  auto* uids = static_cast<IUidState*>(state);

  std::uint64_t uid = 5;
  _ID_STATE id{};
  std::memset(id.Bytes, 0xEE, sizeof id.Bytes);
  EXPECT_EQ(uids->GetUidForId(2, 0x10800001, 1234, &uid), STATUS_UNSUCCESSFUL) << "no kernel policy here";
  EXPECT_EQ(uid, 5u) << "the output is left untouched";
  EXPECT_EQ(uids->GetIdForUid(2, 99, &id), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(id.Bytes[0], 0xEE);
  EXPECT_EQ(uids->PropagateUid(2, 1, 2, 3, &uid), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(uids->AcceptUid(2, 1, 2, &uid), STATUS_NOT_IMPLEMENTED);

  Uid::UsePolicyCall(&FakePolicy);
  ASSERT_EQ(uids->GetUidForId(2, 0x10800001, 1234, &uid), STATUS_SUCCESS);
  EXPECT_EQ(uid, 0x1122334455667788u);
  EXPECT_EQ(gLastCommand, 1);
  const std::vector<std::uint8_t> expected1 = {2, 0, 0, 0, 0x01, 0, 0x80, 0x10, 0xD2, 0x04, 0, 0,
                                               0, 0, 0, 0, 0,    0, 0,    0,    0,    0,    0, 0};
  EXPECT_EQ(gLastBlock, expected1);
  ASSERT_EQ(uids->GetIdForUid(3, 0x0102, &id), STATUS_SUCCESS);
  EXPECT_EQ(gLastCommand, 2);
  EXPECT_EQ(gLastBlock[0], 3);
  EXPECT_EQ(gLastBlock[8], 0x02);
  EXPECT_EQ(gLastBlock[9], 0x01);
  EXPECT_EQ(id.Bytes[0], 1);
  EXPECT_EQ(id.Bytes[23], 24);
  Uid::UsePolicyCall(nullptr);

  uids->Release();
  second->Release();
  first->Release();
}

}  // namespace
