#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Root/Root.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

std::string Narrow(const UNICODE_STRING* text) {
  std::string out;
  for (std::uint32_t i = 0; i < text->Length / 2u; ++i) out.push_back(static_cast<char>(text->Buffer[i]));
  return out;
}

class QuarantineStore : public ::testing::Test {
 protected:
  void TearDown() override { QuarantineFinalize(); }
  TemporaryRoot root_;
};

TEST_F(QuarantineStore, RunsBetweenInitializeAndFinalize) {
  ASSERT_EQ(g_QuarantineGlobals.load(), nullptr);
  ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
  QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.load();
  ASSERT_NE(globals, nullptr);
  EXPECT_EQ(Narrow(globals->QuarantineFolder), root_.path() + "/Library/QV/Quarantine/");
  EXPECT_TRUE(QuarantineWorkerRunning());
  EXPECT_TRUE(IsListEmpty(&globals->PendingDeletions));
  EXPECT_TRUE(IsListEmpty(&globals->Volumes));

  // A second start would lose the running store's state: refused.
  EXPECT_EQ(QuarantineInitialize(), STATUS_QV_ALREADY_STARTED);
  EXPECT_EQ(g_QuarantineGlobals.load(), globals);

  QuarantineFinalize();
  EXPECT_EQ(g_QuarantineGlobals.load(), nullptr);
  EXPECT_FALSE(QuarantineWorkerRunning());
  QuarantineFinalize();  // nothing left to do

  ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
  EXPECT_TRUE(QuarantineWorkerRunning());
}

TEST_F(QuarantineStore, NoFolderPathLeavesNothingBehind) {
  // A root so long that the folder's path cannot be formed.
  Platform::SetRootPrefix("/" + std::string(0x8000, 'r'));
  EXPECT_EQ(QuarantineInitialize(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(g_QuarantineGlobals.load(), nullptr);
  EXPECT_FALSE(QuarantineWorkerRunning());
}

}  // namespace
