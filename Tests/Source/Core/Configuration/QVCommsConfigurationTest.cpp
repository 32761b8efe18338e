// The object layer's view of the embedded configuration: its identity, the communication settings and
// the rotation through a host's fallback addresses.

#include <gtest/gtest.h>

#include <cstring>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/QVAgentConfiguration.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace {

using namespace ConfigurationManager;

TEST(QVAgentConfigurationTest, HeaderWordsOfTheEmbeddedConfiguration) {
  const QVAgentConfiguration& agent = QVAgentConfiguration::shared();
  EXPECT_EQ(&agent, &QVAgentConfiguration::shared());
  EXPECT_EQ(agent.magic(), kConfigMagic);
  EXPECT_EQ(agent.version(), kConfigFormatVersion);
  EXPECT_EQ(agent.baseID(), 0x03EF0001u);
  EXPECT_EQ(agent.buildID(), 11501u);
  EXPECT_EQ(agent.platformID(), 4u);
}

class QVCommsConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loaded_.Load(EmbeddedConfigZero()), STATUS_SUCCESS);
    RootRecord root;
    ASSERT_EQ(loaded_.Reader().ReadRoot(&root), STATUS_SUCCESS);
    ASSERT_EQ(loaded_.Reader().ReadSingleton(root, 0, &comm_), STATUS_SUCCESS);
  }
  LoadedConfig loaded_;
  ConfigurableEntry comm_;
};

TEST_F(QVCommsConfigurationTest, ReadsTheCommunicationRecord) {
  // The 12-bit log size field, with bits above it that do not belong to it.
  std::uint32_t logSize = 0xF0003;
  std::memcpy(const_cast<std::uint8_t*>(comm_.record) + 8, &logSize, 4);
  auto comms = QVCommsConfiguration::initWithConfiguration(loaded_.Reader(), comm_);
  ASSERT_NE(comms, nullptr);
  EXPECT_EQ(comms->version(), 5u);
  EXPECT_EQ(comms->maxLogSize(), 3u * 2048);
  EXPECT_EQ(comms->terminalServerHostname(), "localhost");
  EXPECT_NE(comms->terminalServerPort(), 0);

  CommunicationRecord record;
  ASSERT_EQ(loaded_.Reader().ReadCommunicationRecord(comm_, &record), STATUS_SUCCESS);
  ASSERT_EQ(comms->certificates().size(), record.certificateCount);
  for (std::uint32_t i = 0; i < record.certificateCount; ++i) {
    CertificatePin pin;
    ASSERT_EQ(loaded_.Reader().ReadCertificatePin(record, i, &pin), STATUS_SUCCESS);
    const auto& info = comms->certificates()[i];
    EXPECT_EQ(info->length(), pin.certificateLength);
    EXPECT_EQ(info->chainDepth(), pin.chainDepth);
    EXPECT_EQ(info->sha256(), std::vector<std::uint8_t>(pin.digest, pin.digest + pin.digestLength));
  }

  EXPECT_EQ(comms->nextFallbackAddressForHostname("localhost"), "127.0.0.1");
  EXPECT_EQ(comms->nextFallbackAddressForHostname("localhost"), "127.0.0.1");
  EXPECT_EQ(comms->nextFallbackAddressForHostname("elsewhere"), std::nullopt);

  // Replaced lists rotate per host through the configuration.
  comms->setDnsFallbacks({{"cloud", QVCommsDnsFallbackList::initWithHostname("cloud", {"a", "b"})}});
  EXPECT_EQ(comms->nextFallbackAddressForHostname("cloud"), "b");
  EXPECT_EQ(comms->nextFallbackAddressForHostname("cloud"), "a");
  comms->resetFallbackAddressForHostname("cloud");
  EXPECT_EQ(comms->nextFallbackAddressForHostname("cloud"), "b");
  EXPECT_EQ(comms->nextFallbackAddressForHostname("localhost"), std::nullopt);
}

TEST_F(QVCommsConfigurationTest, AHostNameThatIsNotUtf16GivesNil) {
  CommunicationRecord record;
  ASSERT_EQ(loaded_.Reader().ReadCommunicationRecord(comm_, &record), STATUS_SUCCESS);
  ASSERT_GE(record.hostName.length, 2);
  const std::uint16_t loneSurrogate = 0xD800;
  std::memcpy(const_cast<std::uint8_t*>(record.hostName.text), &loneSurrogate, 2);
  EXPECT_EQ(QVCommsConfiguration::initWithConfiguration(loaded_.Reader(), comm_), nullptr);
}

TEST(QVCommsDnsFallbackListTest, NextRotatesAndWraps) {
  auto list = QVCommsDnsFallbackList::initWithHostname("cloud", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(list->next(), "10.0.0.2");
  EXPECT_EQ(list->next(), "10.0.0.3");
  EXPECT_EQ(list->next(), "10.0.0.1");
  EXPECT_EQ(list->index(), 0u);
  EXPECT_EQ(list->ipAddressForIndex(2), "10.0.0.3");
  EXPECT_EQ(list->next(), "10.0.0.1");
  EXPECT_EQ(list->ipAddressForIndex(3), std::nullopt);
  EXPECT_EQ(list->index(), 0u);
  list->next();
  list->reset();
  EXPECT_EQ(list->next(), "10.0.0.2");

  // A list without addresses has nothing to give (and must not divide by its size).
  EXPECT_EQ(QVCommsDnsFallbackList::initWithHostname("none", {})->next(), std::nullopt);
}

}  // namespace
