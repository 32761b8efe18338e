// Every test of this executable runs under a temporary root holding the shell, so that what the
// commands' bookkeeping writes under system folders (the list of running command groups) stays in it,
// and a sweep at an actor's start reads no list of the machine's own daemon.
#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

// Removed by TearDown only: a forked test program that exits runs the static destructors, and must
// not take the root away from the tests still running.
TemporaryRoot* gRoot = nullptr;

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new TemporaryRoot();
    std::filesystem::create_directories(*gRoot / "bin");
    std::filesystem::create_symlink("/bin/zsh", *gRoot / "bin/zsh");
  }
  void TearDown() override {
    delete gRoot;
    gRoot = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const gRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace
