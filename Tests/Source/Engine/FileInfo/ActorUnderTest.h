#pragma once
// The file information actor as the tests make it: answering on the test's bus, with the real classifier.

#include <gtest/gtest.h>

#include "Source/Core/FileType/FileType.h"
#include "Source/Engine/FileInfo/FileInfoActor.h"

namespace FileInfoTest {

// A new actor (one reference, the caller's), not yet initialised.
inline Actors::FileInfoActor* NewActor(IEventBus* bus) {
  auto* actor = new Actors::FileInfoActor(nullptr);
  IComponent* classifier = nullptr;
  EXPECT_EQ(Utils::FileType::CreateInstance(nullptr, &classifier), STATUS_SUCCESS);
  void* fileType = nullptr;
  if (classifier != nullptr) {
    EXPECT_EQ(classifier->QueryInterface(Utils::IFileType::kInterfaceId, &fileType), STATUS_SUCCESS);
    classifier->Release();
  }
  actor->UseForTesting(bus, static_cast<Utils::IFileType*>(fileType));
  if (fileType != nullptr) static_cast<Utils::IFileType*>(fileType)->Release();
  return actor;
}

}  // namespace FileInfoTest
