// Hardware information: the SMBIOS reader over fixtures and hostile tables, the entry-point forms, the
// CPU feature mask from a fake CPUID, the property table and its statuses, and this machine's own
// SMBIOS table against dmidecode.

#include "Source/Core/HardwareInfo/HardwareInfoManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Core/HardwareInfo/SmbiosFixtures.h"

namespace {

using namespace HardwareInfo;
using namespace HardwareInfoTest;

std::optional<std::string> S(const char* text) { return std::string(text); }

TEST(Smbios, ExtractsTheIdentityOfTypesZeroToThree) {
  const SmbiosIdentity id = ExtractSmbiosData(OrdinaryTable());
  EXPECT_EQ(id.biosVendor, S("Firmware Co"));
  EXPECT_EQ(id.biosVersion, S("1.2.3"));
  EXPECT_EQ(id.biosReleaseDate, S("05/06/2024"));
  EXPECT_EQ(id.systemManufacturer, S("Maker Inc"));
  EXPECT_EQ(id.systemProductName, S("Model 9"));
  EXPECT_EQ(id.systemSerialNumber, S("SN-0042"));
  EXPECT_EQ(id.systemSku, S("SKU-7"));
  ASSERT_TRUE(id.systemUuid.has_value());
  EXPECT_EQ((*id.systemUuid)[0], 0x10);
  EXPECT_EQ((*id.systemUuid)[15], 8);
  EXPECT_EQ(id.boardManufacturer, S("Board Maker"));
  EXPECT_EQ(id.boardProduct, S("Board X1"));
  EXPECT_EQ(id.chassisManufacturer, S("Case Maker"));
  EXPECT_EQ(id.chassisType, std::optional<std::uint8_t>(0x0A));
}

TEST(Smbios, FieldsAndStringsOutsideTheirStructureAreNotRead) {
  // Type 1 of length 25 has no SKU byte; of length 27 the SKU names string 4; of 24 none either.
  for (const auto& [length, sku] : std::vector<std::pair<std::size_t, std::optional<std::string>>>{
           {24, std::nullopt}, {25, std::nullopt}, {26, S("SKU-7")}, {27, S("SKU-7")}}) {
    SCOPED_TRACE(length);
    const Bytes table =
        Join({Structure(1, Formatted(length, {{4, 1}, {7, 3}, {25 < length ? 25 : 4, 4}}), {"M", "P", "S", "SKU-7"}),
              EndOfTable()});
    const SmbiosIdentity id = ExtractSmbiosData(table);
    EXPECT_EQ(id.systemSku, sku);
    EXPECT_EQ(id.systemSerialNumber, S("S"));
  }
  // String 3 of a structure with two strings, and string 0, give no string.
  const SmbiosIdentity id =
      ExtractSmbiosData(Join({Structure(0, Formatted(24, {{4, 3}, {5, 0}, {8, 2}}), {"one", "two"}), EndOfTable()}));
  EXPECT_EQ(id.biosVendor, std::nullopt);
  EXPECT_EQ(id.biosVersion, std::nullopt);
  EXPECT_EQ(id.biosReleaseDate, S("two"));
  // A type 0 shorter than 9 bytes is not read; nor a structure without strings.
  EXPECT_EQ(ExtractSmbiosData(Join({Structure(0, Formatted(8, {{4, 1}}), {"v"}), EndOfTable()})).biosVendor,
            std::nullopt);
  EXPECT_EQ(ExtractSmbiosData(Join({Structure(0, Formatted(24, {{4, 1}}), {}), EndOfTable()})).biosVendor,
            std::nullopt);
}

TEST(Smbios, AWalkStopsAtAMalformedStructureOrTheEndMark) {
  const Bytes chassis = Structure(3, Formatted(9, {{4, 1}, {5, 3}}), {"Case"});
  struct Case {
    const char* what;
    Bytes table;
    bool chassisFound;
  };
  const std::vector<Case> cases = {
      {"chassis after another type", Join({Structure(2, Formatted(8, {}), {}), chassis, EndOfTable()}), true},
      {"end mark first", Join({EndOfTable(), chassis}), false},
      {"length byte 3, below the header", Join({Structure(2, {}, {}, 3), chassis, EndOfTable()}), false},
      {"length byte 0", Join({Structure(2, {}, {}, 0), chassis, EndOfTable()}), false},
      {"formatted area past the table", Bytes{2, 0xF0, 0, 1, 0, 0}, false},
      {"three bytes", Bytes{3, 9, 0}, false},
      {"strings never closed", Bytes{3, 6, 0, 1, 1, 3, 'C', 'a', 's', 'e'}, false},
      {"empty table", Bytes{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SmbiosIdentity id = ExtractSmbiosData(c.table);
    EXPECT_EQ(id.chassisType.has_value(), c.chassisFound);
    if (c.chassisFound) EXPECT_EQ(id.chassisManufacturer, S("Case"));
  }
}

TEST(Smbios, TheTableIsCopiedThroughTheTwoXEntryPoint) {
  const Bytes table = OrdinaryTable();
  const auto length16 = static_cast<std::uint16_t>(table.size());
  std::optional<SmbiosTables> tables = SmbiosTables{EntryPoint2(length16), table};
  EXPECT_EQ(GetSmbiosTables(tables, nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(GetSmbiosTables(std::nullopt, nullptr, &*std::make_unique<std::uint32_t>(0)), STATUS_NOT_FOUND);
  std::uint32_t length = 0;
  EXPECT_EQ(GetSmbiosTables(tables, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, table.size());
  EXPECT_EQ(GetSmbiosTables(tables, nullptr, &length), STATUS_INVALID_PARAMETER_1);
  Bytes copy(length);
  EXPECT_EQ(GetSmbiosTables(tables, copy.data(), &length), STATUS_SUCCESS);
  EXPECT_EQ(copy, table);
  // An entry point claiming more than the table holds: only the table is copied.
  tables->entryPoint = EntryPoint2(static_cast<std::uint16_t>(table.size() + 100));
  Bytes larger(table.size() + 100, 0xEE);
  length = static_cast<std::uint32_t>(larger.size());
  EXPECT_EQ(GetSmbiosTables(tables, larger.data(), &length), STATUS_SUCCESS);
  EXPECT_EQ(length, table.size());
  tables->entryPoint = EntryPoint2(10, "_XX_");
  EXPECT_EQ(GetSmbiosTables(tables, larger.data(), &length), STATUS_REVISION_MISMATCH);
  tables->entryPoint = Bytes{'_', 'S', 'M', '_', 0};
  EXPECT_EQ(GetSmbiosTables(tables, larger.data(), &length), STATUS_REVISION_MISMATCH);
}

TEST(Smbios, AThreeXEntryPointIsReplacedByATwoXOne) {
  TempDir dir;
  const Bytes table = OrdinaryTable();
  const std::string eps3(reinterpret_cast<const char*>(EntryPoint3(0x1000).data()), 24);
  dir.Write("smbios_entry_point", eps3);
  dir.Write("DMI", std::string(table.begin(), table.end()));
  const auto tables = ReadSmbiosTables(dir.path());
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->entryPoint.size(), 31u);
  EXPECT_EQ(std::string(tables->entryPoint.begin(), tables->entryPoint.begin() + 4), "_SM_");
  EXPECT_EQ(std::string(tables->entryPoint.begin() + 0x10, tables->entryPoint.begin() + 0x15), "_DMI_");
  EXPECT_EQ(tables->entryPoint[6], 3);
  EXPECT_EQ(tables->entryPoint[7], 2);
  std::uint8_t sum = 0;
  for (std::uint8_t b : tables->entryPoint) sum = static_cast<std::uint8_t>(sum + b);
  EXPECT_EQ(sum, 0) << "the entry point's checksum";
  std::uint32_t length = 0;
  EXPECT_EQ(GetSmbiosTables(tables, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, table.size());

  dir.Write("smbios_entry_point", "_XYZ_ not an entry point");
  EXPECT_FALSE(ReadSmbiosTables(dir.path()).has_value());
  EXPECT_FALSE(ReadSmbiosTables(dir / "missing").has_value());
}

// The machine's tables are read under the root prefix, like every other system path.
TEST(Smbios, TheMachineTablesAreReadUnderTheRoot) {
  TemporaryRoot root;
  const Bytes table = OrdinaryTable();
  std::filesystem::create_directories(root / "sys/firmware/dmi/tables");
  const Bytes entry = EntryPoint2(static_cast<std::uint16_t>(table.size()));
  std::ofstream(root / "sys/firmware/dmi/tables/smbios_entry_point", std::ios::binary)
      << std::string(entry.begin(), entry.end());
  std::ofstream(root / "sys/firmware/dmi/tables/DMI", std::ios::binary) << std::string(table.begin(), table.end());
  const std::optional<SmbiosTables> tables = HardwareSources::Machine().smbios();
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->table, table);
}

// A fake processor: leaf values by (leaf, subleaf).
std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<std::uint32_t, 4>> gLeaves;

void FakeCpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t registers[4]) {
  const auto found = gLeaves.find({leaf, leaf == 7 ? subleaf : 0});
  const std::array<std::uint32_t, 4> values = found != gLeaves.end() ? found->second : std::array<std::uint32_t, 4>{};
  std::copy(values.begin(), values.end(), registers);
}

// Leaf 0 of a processor of `vendor` whose highest standard leaf is `highest`.
std::array<std::uint32_t, 4> Leaf0(std::uint32_t highest, const char* vendor) {
  std::array<std::uint32_t, 4> r{highest, 0, 0, 0};
  std::memcpy(&r[1], vendor, 4);
  std::memcpy(&r[3], vendor + 4, 4);
  std::memcpy(&r[2], vendor + 8, 4);
  return r;
}

TEST(CpuFeatures, TheMaskTakesEachLeafOnlyWhenTheProcessorHasIt) {
  const std::uint32_t all = 0xFFFFFFFF;
  gLeaves = {{{0, 0}, Leaf0(6, "GenuineIntel")},
             {{1, 0}, {0x000906EA, 0, all, all}},
             {{7, 0}, {0, all, all, 0}},
             {{0x80000000, 0}, {0x80000008, 0, 0, 0}},
             {{0x80000001, 0}, {0, 0, all, all}}};
  const CpuInfo six = CollectCpuInfo(&FakeCpuid);
  EXPECT_EQ(six.vendor, kCpuVendorIntel);
  EXPECT_EQ(six.signature, 0x000906EA);
  for (int bit : {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 23, 33, 34, 35, 36, 37, 39, 44, 52}) {
    EXPECT_EQ(six.featureMask >> bit & 1, 0u) << "leaf 7 bit " << bit << " with highest leaf 6";
  }
  for (int bit : {8,  9,  10, 11, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27,
                  28, 29, 30, 31, 32, 38, 40, 41, 42, 43, 47, 48, 49, 51, 53}) {
    EXPECT_EQ(six.featureMask >> bit & 1, 1u) << bit;
  }
  for (int bit : {45, 46, 50, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63}) EXPECT_EQ(six.featureMask >> bit & 1, 0u) << bit;

  gLeaves[{0, 0}] = Leaf0(7, "GenuineIntel");
  const CpuInfo seven = CollectCpuInfo(&FakeCpuid);
  for (int bit : {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 23, 33, 34, 35, 36, 37, 39, 44, 52}) {
    EXPECT_EQ(seven.featureMask >> bit & 1, 1u) << bit;
  }

  // Leaf 0 only: no signature, no bits.
  gLeaves = {{{0, 0}, Leaf0(0, "SomeOtherCPU")}};
  const CpuInfo bare = CollectCpuInfo(&FakeCpuid);
  EXPECT_EQ(bare.vendor, kCpuVendorOther);
  EXPECT_EQ(bare.signature, -1);
  EXPECT_EQ(bare.featureMask, 0u);
}

TEST(CpuFeatures, AmdTakesTheApicBitAndItsOwnBitsFromTheExtendedLeaf) {
  const auto bit = [](int n) { return std::uint32_t{1} << n; };
  gLeaves = {{{0, 0}, Leaf0(1, "AuthenticAMD")},
             {{1, 0}, {0x00A20F12, 0, bit(5), bit(9)}},  // VMX, APIC
             {{0x80000000, 0}, {0x80000001, 0, 0, 0}},
             {{0x80000001, 0}, {0, 0, bit(2) | bit(10) | bit(15), bit(26)}}};  // SVM, 10, 15; 1 GiB pages
  const CpuInfo amd = CollectCpuInfo(&FakeCpuid);
  EXPECT_EQ(amd.vendor, kCpuVendorAmd);
  const std::uint64_t expected = std::uint64_t{1} << 49 | std::uint64_t{1} << 50 | std::uint64_t{1} << 45 |
                                 std::uint64_t{1} << 46 | std::uint64_t{1} << 20;
  EXPECT_EQ(amd.featureMask, expected) << "leaf 1's APIC bit does not count on AMD";
  gLeaves[{0, 0}] = Leaf0(1, "GenuineIntel");
  const CpuInfo intel = CollectCpuInfo(&FakeCpuid);
  EXPECT_EQ(intel.featureMask, std::uint64_t{1} << 49 | std::uint64_t{1} << 9 | std::uint64_t{1} << 20);
}

std::optional<SmbiosTables> OrdinaryTables() {
  const Bytes table = OrdinaryTable();
  return SmbiosTables{EntryPoint2(static_cast<std::uint16_t>(table.size())), table};
}
std::optional<SmbiosTables> NoTables() { return std::nullopt; }

// The manager created over fixture sources, closed at the end; the machine's sources afterwards.
class HardwareInfoManagerTest : public ::testing::Test {
 protected:
  void Create(std::optional<SmbiosTables> (*smbios)()) {
    gLeaves = {{{0, 0}, Leaf0(6, "GenuineIntel")}, {{1, 0}, {0x000906EA, 0, 1u << 31 | 1u << 28, 0}}};
    HardwareInfoManager::UseSources({smbios, &FakeCpuid});
    ASSERT_EQ(CreateHardwareInfoManager(&manager_), STATUS_SUCCESS);
  }
  void TearDown() override {
    CloseHardwareInfoManager(manager_);
    HardwareInfoManager::UseSources(HardwareSources::Machine());
  }
  std::u16string Text(std::uint32_t key) {
    void* value = nullptr;
    std::uint64_t size = sizeof(UNICODE_STRING);
    EXPECT_EQ(manager_->GetHardwareProperty(key, &value, &size), STATUS_SUCCESS);
    const auto* text = static_cast<const UNICODE_STRING*>(value);
    if (text == nullptr || text->Buffer == nullptr) return u"<none>";
    return std::u16string(text->Buffer, text->Length / 2u);
  }
  template <typename T>
  T Value(std::uint32_t key) {
    void* value = nullptr;
    std::uint64_t size = sizeof(T);
    EXPECT_EQ(manager_->GetHardwareProperty(key, &value, &size), STATUS_SUCCESS) << key;
    return value != nullptr ? *static_cast<const T*>(value) : T{};
  }

  HardwareInfoManager* manager_ = nullptr;
};

TEST_F(HardwareInfoManagerTest, ServesTheThirtyFourPropertiesByKey) {
  Create(&OrdinaryTables);
  EXPECT_EQ(Text(kBiosManufacturer), u"Firmware Co");
  EXPECT_EQ(Text(kBiosVersion), u"1.2.3");
  EXPECT_EQ(Text(kBiosReleaseDate), u"05/06/2024");
  EXPECT_EQ(Text(kSystemManufacturer), u"Maker Inc");
  EXPECT_EQ(Text(kSystemProductName), u"Model 9");
  EXPECT_EQ(Text(kSystemSerialNumber), u"SN-0042");
  EXPECT_EQ(Text(kSystemSku), u"SKU-7");
  EXPECT_EQ(Text(kMoboManufacturer), u"Board Maker");
  EXPECT_EQ(Text(kMoboProductName), u"Board X1");
  EXPECT_EQ(Text(kChassisManufacturer), u"Case Maker");
  EXPECT_EQ(Value<std::uint8_t>(kChassisType), 0x0A);
  EXPECT_EQ((Value<std::array<std::uint8_t, 16>>(kSystemUuid)[0]), 0x10);
  EXPECT_EQ(Value<std::int32_t>(kCpuVendor), kCpuVendorIntel);
  EXPECT_EQ(Value<std::int32_t>(kCpuSignature), 0x000906EA);
  EXPECT_EQ(Value<std::uint64_t>(kCpuFeaturesMask), std::uint64_t{1} << 48 | std::uint64_t{1} << 32);
  EXPECT_EQ(Value<std::uint8_t>(kHypervisorPresent), 1);
  EXPECT_EQ(Value<std::uint8_t>(kAvxEnabled), 1);
  EXPECT_EQ(Value<std::uint8_t>(kVtEnabled), 0);
  EXPECT_EQ(Value<std::uint8_t>(kEptEnabled), 0);
  EXPECT_EQ(Value<std::uint8_t>(kEfiEnabled), 0);
  EXPECT_EQ(Value<std::uint8_t>(kSecureBootEnabled), 0);
  EXPECT_EQ(Value<std::uint64_t>(kMicrocodeSignature), 0xDEADBEEFBAADCAFE);
  EXPECT_EQ(Value<std::uint64_t>(kChipsetData), ~std::uint64_t{0});
  EXPECT_EQ(Value<std::uint64_t>(kMemoryTotal), 0u);
  EXPECT_EQ(Value<std::uint32_t>(kTpmType), 0u);
  EXPECT_EQ(Value<const void*>(kTpmManufacturer), nullptr);
  const auto* perProcessor = Value<const std::uint8_t*>(kPerProcessorDataArray);
  ASSERT_NE(perProcessor, nullptr);
  EXPECT_EQ(std::count(perProcessor, perProcessor + 112, 0), 112);
  for (std::uint32_t key = 0; key < kPropertyCount; ++key) {
    void* value = nullptr;
    std::uint64_t size = 0xFFFF;
    EXPECT_EQ(manager_->GetHardwareProperty(key, &value, &size), STATUS_INFO_LENGTH_MISMATCH) << key;
  }
}

TEST_F(HardwareInfoManagerTest, SizesAndUnknownKeysAnswerWithTheirStatuses) {
  Create(&OrdinaryTables);
  void* value = nullptr;
  std::uint64_t size = 4;
  EXPECT_EQ(manager_->GetHardwareProperty(kCpuFeaturesMask, &value, &size), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_NE(value, nullptr) << "the pointer comes back with the size mismatch";
  EXPECT_EQ(size, 8u);
  size = 8;
  EXPECT_EQ(manager_->GetHardwareProperty(0x22, &value, &size), STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
  EXPECT_EQ(value, nullptr);

  void* values[3] = {};
  _QV_HW_PROPERTY requests[3] = {
      {kBiosVersion, &values[0], 16, 0}, {0x22, &values[1], 8, 0}, {kChassisType, &values[2], 1, 0}};
  EXPECT_EQ(manager_->GetHardwareProperties(3, requests), STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
  EXPECT_EQ(requests[0].Status, STATUS_SUCCESS);
  EXPECT_EQ(requests[1].Status, STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
  EXPECT_EQ(requests[2].Status, STATUS_SUCCESS);
  EXPECT_EQ(*static_cast<std::uint8_t*>(values[2]), 0x0A);
  _QV_HW_PROPERTY two[2] = {{kCpuVendor, &values[0], 4, 0}, {kChassisType, &values[1], 1, 0}};
  EXPECT_EQ(manager_->GetHardwareProperties(2, two), STATUS_SUCCESS);
  EXPECT_EQ(manager_->GetHardwareProperties(0, two), STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
}

TEST_F(HardwareInfoManagerTest, WithoutSmbiosTheStringsAreEmptyAndTheRestStands) {
  Create(&NoTables);
  void* value = nullptr;
  std::uint64_t size = sizeof(UNICODE_STRING);
  ASSERT_EQ(manager_->GetHardwareProperty(kBiosManufacturer, &value, &size), STATUS_SUCCESS);
  const auto* text = static_cast<const UNICODE_STRING*>(value);
  EXPECT_EQ(text->Length, 0);
  EXPECT_EQ(text->Buffer, nullptr);
  EXPECT_EQ(Value<std::uint8_t>(kChassisType), 0);
  EXPECT_EQ(Value<std::int32_t>(kCpuVendor), kCpuVendorIntel);
}

TEST_F(HardwareInfoManagerTest, OnePerProcessBetweenCreateAndCloseAndTheFactoryHandsItOut) {
  Create(&NoTables);
  EXPECT_EQ(HardwareInfoManager::Instance(), manager_);
  HardwareInfoManager* second = manager_;
  EXPECT_EQ(CreateHardwareInfoManager(&second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second, nullptr);

  IComponent* component = nullptr;
  ASSERT_EQ(HardwareInfoManager::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* property = nullptr;
  ASSERT_EQ(component->QueryInterface(IHardwareProperty::kInterfaceId, &property), STATUS_SUCCESS);
  EXPECT_EQ(property, static_cast<IHardwareProperty*>(manager_));
  void* other = &property;
  EXPECT_EQ(component->QueryInterface(InterfaceIds::kEventReceiver, &other), STATUS_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  static_cast<IHardwareProperty*>(property)->Release();
  component->Release();
  EXPECT_EQ(manager_->GetRefCountUnsafe(), 1u);

  CloseHardwareInfoManager(manager_);
  manager_ = nullptr;
  EXPECT_EQ(HardwareInfoManager::Instance(), nullptr);
  EXPECT_EQ(HardwareInfoManager::CreateInstance(nullptr, &component), STATUS_UNSUCCESSFUL);
  CloseHardwareInfoManager(nullptr);
}

// `dmidecode -s keyword` on this machine, trimmed; nullopt when it cannot tell.
std::optional<std::string> Dmidecode(const char* keyword) {
  const std::string command = std::string("dmidecode -s ") + keyword + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) return std::nullopt;
  // The first structure's value (dmidecode prints one line per structure of the type).
  out = out.substr(0, out.find('\n'));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(HardwareInfoMachine, ThisMachinesSmbiosTableReadsAndMatchesDmidecode) {
  // This machine's own tables, at the real root whatever the root prefix is.
  const auto tables = ReadSmbiosTables(kSystemSmbiosFolder);
  if (!tables) GTEST_SKIP() << kSystemSmbiosFolder << " is not readable here";
  std::uint32_t length = 0;
  ASSERT_EQ(GetSmbiosTables(tables, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
  Bytes table(length);
  ASSERT_EQ(GetSmbiosTables(tables, table.data(), &length), STATUS_SUCCESS);
  table.resize(length);
  const SmbiosIdentity id = ExtractSmbiosData(table);
  if (std::system("command -v dmidecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "dmidecode is not installed";
  const std::vector<std::pair<const char*, const std::optional<std::string>*>> keys = {
      {"bios-vendor", &id.biosVendor},
      {"bios-version", &id.biosVersion},
      {"bios-release-date", &id.biosReleaseDate},
      {"system-manufacturer", &id.systemManufacturer},
      {"system-product-name", &id.systemProductName},
      {"system-serial-number", &id.systemSerialNumber},
      {"baseboard-manufacturer", &id.boardManufacturer},
      {"baseboard-product-name", &id.boardProduct},
      {"chassis-manufacturer", &id.chassisManufacturer},
  };
  int compared = 0;
  for (const auto& [keyword, ours] : keys) {
    const auto theirs = Dmidecode(keyword);
    if (!theirs) continue;
    SCOPED_TRACE(keyword);
    // dmidecode prints "Not Specified" for an absent string and trims what it prints.
    std::string expected = *theirs;
    if (expected == "Not Specified" || expected == "<BAD INDEX>") expected.clear();
    std::string got = ours->value_or("");
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, expected);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "dmidecode could not read this machine's table";
}

}  // namespace
