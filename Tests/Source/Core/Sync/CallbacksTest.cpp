#include "Source/Core/Sync/Callbacks.h"
#include "Source/Core/Sync/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Each registration's context is a Probe: it records its calls and runs an optional action.
struct Probe {
  Probe(std::string probeName, std::vector<std::string>* probeLog = nullptr)
      : name(std::move(probeName)), log(probeLog) {}
  std::string name;
  std::vector<std::string>* log = nullptr;
  std::function<void(Probe&, void* data, QV_RUNDOWN_REF* rundown)> action;
  _QV_CALLBACK* registration = nullptr;
  std::atomic<int> calls{0};
};

void Deliver(std::uint32_t key, void* context, void* data, QV_RUNDOWN_REF* rundown) {
  auto* probe = static_cast<Probe*>(context);
  probe->calls++;
  if (probe->log) probe->log->push_back(probe->name + ":" + std::to_string(key) + ":" + static_cast<const char*>(data));
  if (probe->action) probe->action(*probe, data, rundown);
}

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS); }
  void TearDown() override { DestroyCallbacks(); }

  void Register(std::uint32_t key, Probe& probe) {
    ASSERT_EQ(RegisterCallback(key, Deliver, &probe, &probe.registration), STATUS_SUCCESS);
    ASSERT_NE(probe.registration, nullptr);
  }

  char data_[6] = "event";
};

TEST_F(CallbacksTest, ActivationCallsTheKeysRegistrationsInOrder) {
  std::vector<std::string> log;
  Probe a{"a", &log}, b{"b", &log}, c{"c", &log}, tracing{"t", &log};
  Register(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, a);
  Register(QV_CALLBACK_KEY_BUS_TRACING, tracing);
  Register(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, b);
  Register(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, c);
  ActivateCallbacks(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, data_);
  ActivateCallbacks(77, data_);  // nobody registered: nothing happens
  EXPECT_EQ(log, (std::vector<std::string>{"a:1:event", "b:1:event", "c:1:event"}));

  UnregisterCallback(b.registration);
  log.clear();
  ActivateCallbacks(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, data_);
  EXPECT_EQ(log, (std::vector<std::string>{"a:1:event", "c:1:event"}));

  UnregisterCallback(a.registration);
  UnregisterCallback(c.registration);
  UnregisterCallback(tracing.registration);
  log.clear();
  ActivateCallbacks(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, data_);
  ActivateCallbacks(QV_CALLBACK_KEY_BUS_TRACING, data_);
  EXPECT_TRUE(log.empty());
}

TEST_F(CallbacksTest, RegistrationNeedsRoutineAndRegistry) {
  _QV_CALLBACK* registration = nullptr;
  EXPECT_EQ(RegisterCallback(1, nullptr, nullptr, &registration), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RegisterCallback(1, Deliver, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  DestroyCallbacks();
  EXPECT_EQ(RegisterCallback(1, Deliver, nullptr, &registration), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(registration, nullptr);
  ActivateCallbacks(1, nullptr);
  ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
}

TEST_F(CallbacksTest, SelfUnregistrationDuringDelivery) {
  // Each case: which of three registrations removes itself while it runs. The others keep being
  // called, the removed one never again, and the removal does not wait for itself.
  for (int self = 0; self < 3; ++self) {
    SCOPED_TRACE(self);
    std::vector<std::string> log;
    Probe probes[3] = {{"p0", &log}, {"p1", &log}, {"p2", &log}};
    probes[self].action = [](Probe& probe, void*, QV_RUNDOWN_REF*) { UnregisterCallback(probe.registration); };
    for (Probe& probe : probes) Register(9, probe);
    ActivateCallbacks(9, data_);
    ActivateCallbacks(9, data_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probes[i].calls.load(), i == self ? 1 : 2) << i;
    for (int i = 0; i < 3; ++i) {
      if (i != self) UnregisterCallback(probes[i].registration);
    }
  }
}

TEST_F(CallbacksTest, LastRegistrationRemovingItselfEndsTheActivation) {
  Probe only{"only"};
  only.action = [](Probe& probe, void*, QV_RUNDOWN_REF*) { UnregisterCallback(probe.registration); };
  Register(5, only);
  ActivateCallbacks(5, data_);  // frees the key's node from inside the activation
  ActivateCallbacks(5, data_);
  EXPECT_EQ(only.calls.load(), 1);
  Probe again{"again"};
  Register(5, again);  // the key works again with a new node
  ActivateCallbacks(5, data_);
  EXPECT_EQ(again.calls.load(), 1);
  UnregisterCallback(again.registration);
}

TEST_F(CallbacksTest, CallbackRemovingOtherRegistrationsOfItsKey) {
  std::vector<std::string> log;
  Probe before{"before", &log}, remover{"remover", &log}, after{"after", &log};
  remover.action = [&](Probe&, void*, QV_RUNDOWN_REF*) {
    if (before.registration) UnregisterCallback(std::exchange(before.registration, nullptr));
    if (after.registration) UnregisterCallback(std::exchange(after.registration, nullptr));
  };
  Register(3, before);
  Register(3, remover);
  Register(3, after);
  ActivateCallbacks(3, data_);
  ActivateCallbacks(3, data_);
  EXPECT_EQ(before.calls.load(), 1);  // already called when removed, never again
  EXPECT_EQ(after.calls.load(), 0);   // removed before its turn
  EXPECT_EQ(remover.calls.load(), 2);
  UnregisterCallback(remover.registration);
}

TEST_F(CallbacksTest, NestedActivationRemovingTheCallerKeepsItAliveUntilTheOuterCallReturns) {
  Probe probe{"nested"};
  probe.action = [this](Probe& self, void*, QV_RUNDOWN_REF*) {
    if (self.calls.load() == 1) {
      ActivateCallbacks(8, data_);  // calls this registration again, one level down
      self.name = "still alive";    // AddressSanitizer reports it if the inner level freed us
    } else {
      UnregisterCallback(self.registration);
    }
  };
  Register(8, probe);
  ActivateCallbacks(8, data_);
  EXPECT_EQ(probe.calls.load(), 2);
  ActivateCallbacks(8, data_);
  EXPECT_EQ(probe.calls.load(), 2);
}

TEST_F(CallbacksTest, CallbackMayRegisterAndActivate) {
  std::vector<std::string> log;
  Probe outer{"outer", &log}, added{"added", &log}, other{"other", &log};
  Register(2, other);
  outer.action = [&](Probe&, void*, QV_RUNDOWN_REF*) {
    if (!added.registration) {
      ASSERT_EQ(RegisterCallback(1, Deliver, &added, &added.registration), STATUS_SUCCESS);
    }
    ActivateCallbacks(2, data_);
  };
  Register(1, outer);
  ActivateCallbacks(1, data_);
  // Registered at the tail during the walk: called in this same activation.
  EXPECT_EQ(log, (std::vector<std::string>{"outer:1:event", "other:2:event", "added:1:event"}));
  UnregisterCallback(outer.registration);
  UnregisterCallback(added.registration);
  UnregisterCallback(other.registration);
}

class CallbacksConcurrency : public CallbacksTest {};

// Blocks a callback until the test lets it go.
struct Gate {
  QV_EVENT entered;
  QV_EVENT release;
  Gate() {
    QvInitializeEvent(&entered, true, false);
    QvInitializeEvent(&release, true, false);
  }
  ~Gate() {
    QvCloseEvent(&entered);
    QvCloseEvent(&release);
  }
};

void WaitUntilClosed(QV_RUNDOWN_REF* rundown) {
  while ((rundown->load() & 1) == 0) std::this_thread::yield();
}

TEST_F(CallbacksConcurrency, UnregisterFromAnotherThreadWaitsForTheRunningCall) {
  Gate gate;
  std::atomic<bool> finished{false};
  std::atomic<QV_RUNDOWN_REF*> rundownSeen{nullptr};
  Probe probe{"slow"};
  probe.action = [&](Probe&, void*, QV_RUNDOWN_REF* rundown) {
    rundownSeen = rundown;
    QvSetEvent(&gate.entered);
    QvWaitForEvent(&gate.release, QV_WAIT_INFINITE);
    finished = true;
  };
  Register(1, probe);
  std::thread activator([&] { ActivateCallbacks(1, data_); });
  ASSERT_EQ(QvWaitForEvent(&gate.entered, QV_WAIT_INFINITE), STATUS_SUCCESS);
  std::atomic<bool> finishedWhenUnregistered{false};
  std::thread remover([&] {
    UnregisterCallback(probe.registration);
    finishedWhenUnregistered = finished.load();
  });
  WaitUntilClosed(rundownSeen.load());  // the removal is now waiting for the call
  QvSetEvent(&gate.release);
  remover.join();
  activator.join();
  EXPECT_TRUE(finishedWhenUnregistered.load());
  ActivateCallbacks(1, data_);
  EXPECT_EQ(probe.calls.load(), 1);
}

// Two threads run the same callback; the first removes the registration from inside it and its
// activation waits for the second thread's call. Cases: the second call just finishes (the
// registration must outlive it), or it removes the registration too while that wait is under way (only
// the first removal counts: freed once). Run under AddressSanitizer and ThreadSanitizer.
TEST_F(CallbacksConcurrency, SelfRemovalWhileAnotherThreadRunsTheSameCallback) {
  for (const bool secondRemovesToo : {false, true}) {
    SCOPED_TRACE(secondRemovesToo);
    Gate gate;
    std::atomic<int> entered{0};
    std::atomic<QV_RUNDOWN_REF*> rundownSeen{nullptr};
    Probe probe{"shared"};
    probe.action = [&](Probe& self, void*, QV_RUNDOWN_REF* rundown) {
      rundownSeen = rundown;
      if (++entered == 1) {
        // First in: wait for the second thread, then remove ourselves and return.
        while (entered.load() < 2) std::this_thread::yield();
        UnregisterCallback(self.registration);
      } else {
        QvWaitForEvent(&gate.release, QV_WAIT_INFINITE);
        if (secondRemovesToo) UnregisterCallback(self.registration);
        self.name = "second call done";  // AddressSanitizer reports it if the registration was freed
      }
    };
    Register(6, probe);
    std::thread a([&] { ActivateCallbacks(6, data_); });
    std::thread b([&] { ActivateCallbacks(6, data_); });
    while (entered.load() < 2) std::this_thread::yield();
    WaitUntilClosed(rundownSeen.load());  // the remover's activation now waits for the second call
    QvSetEvent(&gate.release);
    a.join();
    b.join();
    ActivateCallbacks(6, data_);
    EXPECT_EQ(probe.calls.load(), 2);
    // The key works again: its node was freed once, never twice.
    Probe next{"next"};
    Register(6, next);
    ActivateCallbacks(6, data_);
    EXPECT_EQ(next.calls.load(), 1);
    UnregisterCallback(next.registration);
  }
}

}  // namespace
