#include <gtest/gtest.h>

#include <cstdint>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Identifiers/FileHash.h"
#include "Source/Core/Identifiers/Hash.h"
#include "Tests/Source/Core/DaemonManagerTest.h"

namespace {

// The embedded configuration lists the hash but not the file hash, so both are created through the
// daemon module's entry point, by their row in the manager's class table.
class HashClassesTest : public DaemonManagerTest {
 protected:
  IComponent* CreateByRow(std::uint32_t classId, std::uint32_t iid) {
    const auto& table = classes_;
    for (std::uint32_t index = 0; index < table.size(); ++index) {
      if (table[index].classId != classId) continue;
      void* out = nullptr;
      EXPECT_EQ(Com::ModuleCreateClassInstance(context_, index, iid, &out), STATUS_SUCCESS) << std::hex << classId;
      return static_cast<IComponent*>(out);
    }
    ADD_FAILURE() << "no row for class " << std::hex << classId;
    return nullptr;
  }
};

TEST_F(HashClassesTest, EachCreationByClassIdIsANewObjectWithOneReference) {
  struct Case {
    std::uint32_t classId;
    std::uint32_t iid;
    std::uint32_t otherIid;  // the other class's interface, which this one lacks
  };
  const Case cases[] = {
      {ClassIds::kHash, Crypto::IHashAlgorithm2::kInterfaceId, Utils::IFileHash::kInterfaceId},
      {ClassIds::kFileHash, Utils::IFileHash::kInterfaceId, Crypto::IHashAlgorithm2::kInterfaceId},
  };
  for (const Case& c : cases) {
    IComponent* first = CreateByRow(c.classId, c.iid);
    IComponent* second = CreateByRow(c.classId, c.iid);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << std::hex << c.classId;
    EXPECT_EQ(first->GetRefCountUnsafe(), 1u) << std::hex << c.classId;
    EXPECT_EQ(first->GetConfigurationContext(), context_) << std::hex << c.classId;
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(first->QueryInterface(c.otherIid, &out), STATUS_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_TRUE(Com::ModuleCanUnloadNow()) << std::hex << c.classId;
  }
}

}  // namespace
