#include "Source/Core/Configuration/QVAgentConfiguration.h"

#include "Source/Core/Configuration/ConfigurationManager.h"

QVAgentConfiguration::QVAgentConfiguration() {
  const std::span<const std::uint8_t> zero = ConfigurationManager::EmbeddedConfigZero();
  ConfigurationManager::ConfigHeader header;
  // The embedded blob is part of the program; a header it lacks leaves the words 0.
  if (!NT_SUCCESS(ConfigurationManager::ConfigReader(zero.data(), zero.size()).ReadHeader(&header))) return;
  magic_ = header.magic;
  version_ = header.formatVersion;
  baseID_ = header.baseId;
  buildID_ = header.buildId;
  platformID_ = header.platformId;
}

const QVAgentConfiguration& QVAgentConfiguration::shared() {
  static const QVAgentConfiguration instance;
  return instance;
}
