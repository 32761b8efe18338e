#pragma once
// The event that starts a look for crash reports, as the daemon throws it once its configuration is loaded.

#include <gtest/gtest.h>

#include <memory>

#include "Events/Typed/EventClasses.h"

inline std::shared_ptr<QVEventUserModeConfigurationLoadedMacV1> UserModeConfigurationLoaded() {
  auto event = QVEventUserModeConfigurationLoadedMacV1::initWithContextTimeStamp({
      .contextTimeStamp = QVInt64Number::numberWithValue(1),
      .configurationVersion = QVUInt32Number::numberWithValue(1),
      .targetFileName = "Zero",
      .configIDBase = QVUInt32Number::numberWithValue(1),
      .configIDBuild = QVUInt32Number::numberWithValue(1),
      .configIDPlatform = QVUInt32Number::numberWithValue(4),
      .universalFields = nullptr,
  });
  EXPECT_NE(event, nullptr);
  return event;
}
