// The agent's identifiers: the identity file, the hardware id from the kernel (and its fallback that
// stays), the boot-session id from the sysctl stand-in, and concurrent first reads.

#include "Source/Morvekd/AgentInfo/AgentInfo.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Source/Morvekd/AgentInfo/AgentIdentityText.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Source/Morvekd/GatewayFixture.h"
#include "Tests/Support/FifoWait.h"

namespace {

constexpr UuidBytes kZero{};

std::vector<std::uint8_t> Sequence(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return bytes;
}

UuidBytes First16(const std::vector<std::uint8_t>& bytes) {
  UuidBytes uuid{};
  std::copy_n(bytes.begin(), 16, uuid.begin());
  return uuid;
}

void WriteRegistryBase(const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path path = Paths::registryBase();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class AgentInfoTest : public GatewayTest {
 protected:
  std::vector<std::string> Logged() { return log_.Texts(); }
  ScopedLogRecording log_;
};

TEST_F(AgentInfoTest, AgentIdFromTheIdentityFile) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fileSize;  // none: no file
    bool zero;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true}, {"empty", 0, true},      {"15 bytes", 15, true},
      {"16 bytes", 16, false},         {"32 bytes", 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Paths::registryBase());
    if (c.fileSize) WriteRegistryBase(Sequence(*c.fileSize));
    AgentInfo info(gateway_);
    EXPECT_EQ(info.agentID(), c.zero ? kZero : First16(Sequence(16)));
  }
}

// A FIFO at the identity file's path gives the zero id at once instead of holding the start-up.
TEST_F(AgentInfoTest, AnIdentityFifoGivesZeroWithoutWaiting) {
  const std::string path = Paths::registryBase();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  std::promise<UuidBytes> read;
  std::thread reader([&] { read.set_value(AgentInfo(gateway_).agentID()); });
  auto id = read.get_future();
  const bool finished = TestSupport::ReadyWithoutWaitingOnFifo(id, path);
  reader.join();
  ASSERT_TRUE(finished) << "the identity read waited on the FIFO";
  EXPECT_EQ(id.get(), kZero);
}

// The id read once is kept: a file put in place later changes nothing, only a connect's id does.
TEST_F(AgentInfoTest, AgentIdIsReadOnceAndReplacedOnlyByAConnect) {
  std::filesystem::remove(Paths::registryBase());
  AgentInfo info(gateway_);
  EXPECT_EQ(info.agentID(), kZero);
  WriteRegistryBase(Sequence(16));
  EXPECT_EQ(info.agentID(), kZero);
  const UuidBytes assigned = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  info.setAgentID(assigned);
  EXPECT_EQ(info.agentID(), assigned);
  EXPECT_EQ(AgentInfo(gateway_).agentID(), First16(Sequence(16)));  // the file itself is not written
}

// Without a kernel extension the hardware id falls back to zero with one error line, and stays zero
// once the kernel extension answers.
TEST_F(AgentInfoTest, HardwareIdFallsBackToZeroAndStays) {
  AgentInfo info(gateway_);
  EXPECT_EQ(info.hardwareID(), kZero);
  ASSERT_TRUE(Publish());
  agent_->SetHardwareID({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_EQ(info.hardwareID(), kZero);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Problem getting hardwareId: " +
                                                KernelExtensionError::serviceNotFound().description()}));
  EXPECT_EQ(Selectors(), std::vector<std::uint32_t>{});  // asked once, before the service was there
  const std::vector<QVMLogMessage> records = log_.logger->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].function(), std::optional<std::string>("getSystemUUID()")) << "the operation, not the C++ name";

  AgentInfo fresh(gateway_);
  EXPECT_EQ(fresh.hardwareID(), (UuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(fresh.hardwareID(), fresh.hardwareID());
  EXPECT_EQ(Selectors(), std::vector<std::uint32_t>{13});
}

TEST(AgentIdentityText, CanonicalUuidText) {
  const UuidBytes expected = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                              0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"12345678-9abc-def0-0fed-cba987654321", true},
      {"12345678-9ABC-DEF0-0FED-CBA987654321", true},
      {std::string("12345678-9abc-def0-0fed-cba987654321\0garbage", 44), true},  // read up to the NUL
      {"12345678-9abc-def0-0fed-cba98765432", false},                            // one digit short
      {"12345678-9abc-def0-0fed-cba9876543210", false},                          // one too many
      {"12345678-9abc-def0-0fed-cba98765432\n", false},
      {"123456789-abc-def0-0fed-cba987654321", false},  // dash misplaced
      {"12345678-9abc-def0-0fed-cba98765432g", false},
      {"{2345678-9abc-def0-0fed-cba987654321", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = AgentIdentityText::UuidFromCanonicalText(
        std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    EXPECT_EQ(parsed.has_value(), c.parses);
    if (parsed) EXPECT_EQ(*parsed, expected);
  }
}

// The boot id comes from the sysctl value through its returned length; a missing or unparsable value
// gives zero.
TEST(AgentInfoBootId, FromTheSysctlValue) {
  const char* name = Platform::Sysctl::kBootSessionUuidName;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string host;
  std::getline(in, host);
  const auto hostId = AgentIdentityText::UuidFromCanonicalText(
      std::span(reinterpret_cast<const std::uint8_t*>(host.data()), host.size()));
  ASSERT_TRUE(hostId.has_value()) << host;
  EXPECT_EQ(AgentInfo::getBootUUID(), *hostId);

  auto set = [&](const std::string& value) {
    Platform::Sysctl::SetValue(name, {}, Platform::Sysctl::Bytes(value.begin(), value.end()));
  };
  set(std::string("00112233-4455-6677-8899-aabbccddeeff", 36));  // no terminator
  EXPECT_EQ(AgentInfo::getBootUUID(), (UuidBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                                 0xcc, 0xdd, 0xee, 0xff}));
  set("not a uuid");
  EXPECT_EQ(AgentInfo::getBootUUID(), kZero);
  set("");
  EXPECT_EQ(AgentInfo::getBootUUID(), kZero);
  Platform::Sysctl::RemoveValue(name);
  EXPECT_EQ(AgentInfo::getBootUUID(), kZero);
  AgentInfo info;
  EXPECT_EQ(info.bootID(), kZero);
  set(host + std::string(1, '\0'));
  EXPECT_EQ(info.bootID(), kZero);  // kept once read
  EXPECT_EQ(AgentInfo().bootID(), *hostId);
}

TEST(AgentInfoIdentity, CustomerIdAndOpaqueValueAreFixedForTheProcess) {
  AgentInfo first;
  AgentInfo second;
  EXPECT_EQ(first.customerID(), second.customerID());
  EXPECT_EQ(&AgentInfo::shared(), &AgentInfo::shared());
  EXPECT_EQ(AgentInfo::shared().customerID(), first.customerID());
  EXPECT_STREQ(AgentInfo::installationPath, "/Library/QV");
}

// First reads race one another and a connect replacing the agent id; every reader sees a whole value
// and the hardware id is asked for once.
class AgentInfoConcurrency : public AgentInfoTest {};

TEST_F(AgentInfoConcurrency, FirstReadsAndReplacementRace) {
  ASSERT_TRUE(Publish());
  const UuidBytes hardware = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
  agent_->SetHardwareID(hardware);
  WriteRegistryBase(Sequence(16));
  const UuidBytes fromFile = First16(Sequence(16));
  const UuidBytes assigned = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  AgentInfo info(gateway_);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (info.hardwareID() != hardware) bad = true;
        const UuidBytes agent = info.agentID();
        if (agent != fromFile && agent != assigned) bad = true;
        (void)info.bootID();
        (void)info.customerID();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) info.setAgentID(assigned);
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(info.agentID(), assigned);
  EXPECT_EQ(Selectors(), std::vector<std::uint32_t>{13});
}

}  // namespace
