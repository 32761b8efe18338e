#include "Source/Core/Component/ComponentManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ModuleLayer.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Core/Component/ZeroClassTable.h"

namespace {

using namespace TestComponents;
using ConfigurationManager::ReadField;

using PrivateUid = Counted<20>;
using Plain = Counted<21>;

// The embedded configuration's classes, not built but for two: the private uid service (a kind-6
// singleton) and a plain class, so creation can be observed.
std::vector<Com::ClassTableRow> TestClassTable() {
  return ZeroClasses::Table(
      &Com::ClassNotBuilt,
      {{ClassIds::kSituationalModelUid, "PrivateUid", &ActivatableClass<PrivateUid, 6>::CreateInstance},
       {ClassIds::kDeterministicFilter, "Plain", &ActivatableClass<Plain, 0>::CreateInstance}});
}

// A relocated copy of the embedded configuration that a test may change before handing it over.
struct Configuration {
  std::vector<std::uint8_t> bytes;
  ConfigurationManager::RootRecord root;
  _COMPONENT_CONFIGURATION_EX ex{};

  Configuration() {
    auto zero = ConfigurationManager::EmbeddedConfigZero();
    bytes.assign(zero.begin(), zero.end());
    EXPECT_EQ(ConfigurationManager::ValidateAndFixUpConfig(bytes.data(), bytes.size()), STATUS_SUCCESS);
    ConfigurationManager::ConfigReader reader(bytes.data(), bytes.size());
    EXPECT_EQ(reader.ReadRoot(&root), STATUS_SUCCESS);
    ex = {bytes.data(), bytes.size()};
  }
  std::uint8_t* Module() { return const_cast<std::uint8_t*>(root.modules); }
  std::uint8_t* ClassIdsOfModule() {
    ConfigurationManager::ModuleRecord m;
    ConfigurationManager::ConfigReader(bytes.data(), bytes.size()).ReadModule(root, 0, &m);
    return const_cast<std::uint8_t*>(m.classIds);
  }
};

class ComponentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = TestClassTable();
    ASSERT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, rows_, &manager_, &capability_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (manager_ != nullptr) manager_->Release();
    EXPECT_EQ(Com::ComponentManager::Published(), nullptr);
  }

  std::vector<Com::ClassTableRow> rows_;
  Com::IComponentManager* manager_ = nullptr;
  void* capability_ = nullptr;
};

TEST_F(ComponentManagerTest, ASecondManagerIsRefusedAndTheFirstStaysPublished) {
  Com::IComponentManager* second = reinterpret_cast<Com::IComponentManager*>(0x1);
  void* capability = nullptr;
  EXPECT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, rows_, &second, &capability),
            STATUS_ADDRESS_ALREADY_EXISTS);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(static_cast<Com::IComponentManager*>(Com::ComponentManager::Published()), manager_);
  EXPECT_EQ(capability_, static_cast<void*>(Com::ComponentManager::Published()));

  void* out = nullptr;
  EXPECT_EQ(manager_->QueryInterface(1006, &out), STATUS_SUCCESS);
  static_cast<IComponent*>(out)->Release();
  EXPECT_EQ(manager_->QueryInterface(1002, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ComponentManagerTest, OwnModuleListsTheGivenClassTable) {
  const auto classes = Com::ComponentManager::Published()->Classes();
  ASSERT_EQ(classes.size(), rows_.size());
  EXPECT_EQ(classes.data(), rows_.data()) << "the manager keeps the table it was given";
  // Looked up without regard to case.
  auto* manager = Com::ComponentManager::Published();
  EXPECT_EQ(manager->ModuleReferences("MorvekD"), 1);
}

TEST_F(ComponentManagerTest, CreatesTheClassesOfAContext) {
  Configuration config;
  void* context = nullptr;
  ASSERT_EQ(manager_->InitializeComponents(&config.ex, &context), STATUS_SUCCESS);
  auto* manager = Com::ComponentManager::Published();
  EXPECT_EQ(manager->ModuleReferences("morvekd"), 2);

  struct Case {
    const char* what;
    void* capability;
    std::uint32_t classId;
    std::uint32_t iid;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"built class", nullptr, ClassIds::kDeterministicFilter, 1004, STATUS_SUCCESS},
      {"built class, interface it lacks", nullptr, ClassIds::kDeterministicFilter, 1003, STATUS_NOINTERFACE},
      {"class not built yet", nullptr, ClassIds::kResultSet, 1000, STATUS_NOT_IMPLEMENTED},
      {"class of the table the context lacks", nullptr, ClassIds::kSimpleBlockActor, 1000, STATUS_NOINTERFACE},
      {"unknown class", nullptr, 0x04001234, 1000, STATUS_NOINTERFACE},
      {"private class without the capability", nullptr, ClassIds::kSituationalModelUid, 1000, STATUS_ACCESS_DENIED},
      {"private class with another pointer", &config, ClassIds::kSituationalModelUid, 1000, STATUS_ACCESS_DENIED},
      {"private class with the capability", capability_, ClassIds::kSituationalModelUid, 1000, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(manager_->CreateInstanceWithLicense(c.capability, context, c.classId, c.iid, &out), c.expected) << c.what;
    if (NT_SUCCESS(c.expected)) {
      ASSERT_NE(out, nullptr) << c.what;
      static_cast<IComponent*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
    }
  }
  EXPECT_EQ(Plain::live.load(), 0);  // the failed query released the new object

  // The free function has no capability.
  void* out = nullptr;
  EXPECT_EQ(Com::CreateClassInstance(context, ClassIds::kSituationalModelUid, 1000, &out), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Com::CreateClassInstance(context, ClassIds::kDeterministicFilter, 1000, &out), STATUS_SUCCESS);
  EXPECT_FALSE(Com::ModuleCanUnloadNow());
  static_cast<IComponent*>(out)->Release();
  EXPECT_TRUE(Com::ModuleCanUnloadNow());

  ASSERT_EQ(manager_->UninitializeComponents(context), STATUS_SUCCESS);
  EXPECT_EQ(manager->ModuleReferences("morvekd"), 1);
  EXPECT_EQ(manager_->UninitializeComponents(context), STATUS_INVALID_PARAMETER);  // already gone
}

TEST_F(ComponentManagerTest, PrivateSingletonWithTheCapabilityIsTheSameObjectTwice) {
  Configuration config;
  void* context = nullptr;
  ASSERT_EQ(manager_->InitializeComponents(&config.ex, &context), STATUS_SUCCESS);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(manager_->CreateInstanceWithLicense(capability_, context, ClassIds::kSituationalModelUid, 1000, &first),
            STATUS_SUCCESS);
  ASSERT_EQ(manager_->CreateInstanceWithLicense(capability_, context, ClassIds::kSituationalModelUid, 1000, &second),
            STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<IComponent*>(first)->GetRefCountUnsafe(), 2u);
  static_cast<IComponent*>(first)->Release();
  static_cast<IComponent*>(second)->Release();
  EXPECT_EQ(PrivateUid::live.load(), 0);
  EXPECT_EQ(manager_->UninitializeComponents(context), STATUS_SUCCESS);
}

TEST_F(ComponentManagerTest, RefusesConfigurationsItCannotServe) {
  struct Case {
    const char* what;
    std::function<void(Configuration&)> change;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"no modules",
       [](Configuration& c) {
         std::memset(const_cast<std::uint8_t*>(c.root.record) + ConfigurationManager::kRootModuleCount, 0, 2);
       },
       STATUS_INVALID_PARAMETER},
      {"a class listed twice", [](Configuration& c) { std::memcpy(c.ClassIdsOfModule() + 4, c.ClassIdsOfModule(), 4); },
       STATUS_INVALID_PARAMETER},
      {"a class the module lacks",
       [](Configuration& c) {
         const std::uint32_t unknown = 0x04001234;
         std::memcpy(c.ClassIdsOfModule(), &unknown, 4);
       },
       STATUS_NOINTERFACE},
      {"a module entry without classes", [](Configuration& c) { std::memset(c.Module() + 22, 0, 2); },
       STATUS_INVALID_PARAMETER},
      {"another module",
       [](Configuration& c) { std::memcpy(const_cast<char*>(ReadField<char*>(c.Module(), 2)), "other", 5); },
       STATUS_UNSUCCESSFUL},
  };
  auto* manager = Com::ComponentManager::Published();
  for (const Case& c : cases) {
    Configuration config;
    c.change(config);
    void* context = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(manager_->InitializeComponents(&config.ex, &context), c.expected) << c.what;
    EXPECT_EQ(context, nullptr) << c.what;
    EXPECT_EQ(manager->ModuleReferences("morvekd"), 1) << c.what;  // a failed context keeps nothing
  }
  EXPECT_EQ(manager->ModuleReferences("otherkd"), -1);  // the module that failed to load left the table
}

TEST_F(ComponentManagerTest, ModuleNameIsComparedWithoutCaseAndSkippedKindsAreIgnored) {
  {
    Configuration config;
    std::memcpy(const_cast<char*>(ReadField<char*>(config.Module(), 2)), "MORVEKD", 7);
    void* context = nullptr;
    ASSERT_EQ(manager_->InitializeComponents(&config.ex, &context), STATUS_SUCCESS);
    EXPECT_EQ(manager_->UninitializeComponents(context), STATUS_SUCCESS);
  }
  {
    Configuration config;
    const std::uint16_t skipped = ConfigurationManager::kSkippedModuleKind;
    std::memcpy(config.Module() + 20, &skipped, 2);
    void* context = nullptr;
    ASSERT_EQ(manager_->InitializeComponents(&config.ex, &context), STATUS_SUCCESS);
    void* out = nullptr;
    EXPECT_EQ(manager_->CreateInstanceWithLicense(nullptr, context, ClassIds::kDeterministicFilter, 1000, &out),
              STATUS_NOINTERFACE);
    EXPECT_EQ(manager_->UninitializeComponents(context), STATUS_SUCCESS);
  }
}

TEST_F(ComponentManagerTest, ModuleEntryPointChecksTheRow) {
  void* out = reinterpret_cast<void*>(0x1);
  const auto rows = static_cast<std::uint32_t>(rows_.size());
  EXPECT_EQ(Com::ModuleCreateClassInstance(nullptr, rows, 1000, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  const auto notBuilt = std::ranges::find_if(rows_, [](const auto& r) { return r.classId == ClassIds::kResultSet; });
  ASSERT_NE(notBuilt, rows_.end());
  EXPECT_EQ(Com::ModuleCreateClassInstance(nullptr, static_cast<std::uint32_t>(notBuilt - rows_.begin()), 1000, &out),
            STATUS_NOT_IMPLEMENTED);
}

TEST(ModuleLayerTest, AddressesOrdinalsAndLinkIndex) {
  std::array<std::uint8_t, 16> image{};
  EXPECT_EQ(Com::ValidateModuleAddress(image.data(), image.size(), image.data()), STATUS_SUCCESS);
  EXPECT_EQ(Com::ValidateModuleAddress(image.data(), image.size(), image.data() + 15), STATUS_SUCCESS);
  EXPECT_EQ(Com::ValidateModuleAddress(image.data(), image.size(), image.data() + 16), STATUS_INVALID_ADDRESS);
  EXPECT_EQ(Com::ValidateModuleAddress(image.data() + 1, 4, image.data()), STATUS_INVALID_ADDRESS);

  Com::ModuleExport table[4] = {};
  int target = 0;
  void* function = nullptr;
  EXPECT_EQ(Com::ImportByOrdinal(table, 4, 2, &function), STATUS_NOINTERFACE);  // nothing exported
  EXPECT_EQ(Com::ExportByOrdinal(table, 4, 2, &target), STATUS_SUCCESS);
  EXPECT_EQ(Com::ImportByOrdinal(table, 4, 2, &function), STATUS_SUCCESS);
  EXPECT_EQ(function, &target);
  table[3] = {2, &target};  // an entry carrying another ordinal
  EXPECT_EQ(Com::ImportByOrdinal(table, 4, 3, &function), STATUS_NOINTERFACE);
  EXPECT_EQ(Com::ImportByOrdinal(table, 4, 4, &function), STATUS_NOINTERFACE);
  EXPECT_EQ(Com::ExportByOrdinal(table, 4, 4, &target), STATUS_INVALID_PARAMETER);

  struct Case {
    std::uintptr_t pointer;
    std::uint32_t index;
  };
  // (low 32 bits x 0x9E3779B1 mod 2^32) mod 31.
  const Case cases[] = {{0, 0}, {1, 0x9E3779B1u % 31}, {2, 0x3C6EF362u % 31}, {0x100000001ull, 0x9E3779B1u % 31}};
  for (const Case& c : cases) {
    EXPECT_EQ(Com::GlobalLinkIndex(reinterpret_cast<const void*>(c.pointer)), c.index) << c.pointer;
  }
}

}  // namespace

namespace {

// Worker threads create the private singleton through the manager while others drop it: each gets a
// living object with its own reference, and the last release leaves nothing behind.
TEST(ComponentManagerConcurrency, SingletonCreatedFromWorkerThreads) {
  auto rows = TestClassTable();
  Com::IComponentManager* manager = nullptr;
  void* capability = nullptr;
  ASSERT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, rows, &manager, &capability), STATUS_SUCCESS);
  Configuration config;
  void* context = nullptr;
  ASSERT_EQ(manager->InitializeComponents(&config.ex, &context), STATUS_SUCCESS);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        void* out = nullptr;
        if (manager->CreateInstanceWithLicense(capability, context, ClassIds::kSituationalModelUid, 1004, &out) !=
                STATUS_SUCCESS ||
            out == nullptr) {
          bad.fetch_add(1);
          continue;
        }
        auto* object = static_cast<PrivateUid*>(static_cast<IEventReceiver*>(out));
        if (object->magic.load() != PrivateUid::kMagic) bad.fetch_add(1);
        object->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(PrivateUid::live.load(), 0);
  EXPECT_EQ(manager->UninitializeComponents(context), STATUS_SUCCESS);
  manager->Release();
}

}  // namespace
