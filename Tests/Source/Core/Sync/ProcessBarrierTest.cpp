#include "Source/Core/Sync/ProcessBarrier.h"

#include <gtest/gtest.h>
#include <linux/membarrier.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "Tests/Support/RefuseMembarrier.h"

namespace {

// With the kernel refusing some of the barrier's forms (in a death test's child, where the refusal
// stays), the barrier still happens through what is left; with none left the process aborts instead of
// letting the caller go on unordered.
TEST(ProcessBarrierDeathTest, FallsBackToTheSystemWideFormAndAbortsWithoutAny) {
  if (!Utils::ProcessBarrierAvailable()) GTEST_SKIP() << "no process-wide memory barrier here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::initializer_list<int> refused;
    bool aborts;
  };
  const Case cases[] = {
      {{}, false},
      {{MEMBARRIER_CMD_PRIVATE_EXPEDITED}, false},
      {{MEMBARRIER_CMD_PRIVATE_EXPEDITED, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED}, false},
      {{MEMBARRIER_CMD_GLOBAL}, false},
      {{MEMBARRIER_CMD_PRIVATE_EXPEDITED, MEMBARRIER_CMD_GLOBAL}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "refused commands: " << c.refused.size() << ", aborts " << c.aborts);
    auto barrierRefusing = [&] {
      if (!Testing::RefuseMembarrier(c.refused)) std::_Exit(2);
      Utils::ProcessBarrier();
      std::_Exit(0);
    };
    if (c.aborts) {
      EXPECT_EXIT(barrierRefusing(), testing::KilledBySignal(SIGABRT), "");
    } else {
      EXPECT_EXIT(barrierRefusing(), testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
