#include "Source/Engine/Correlators/Timer.h"

#include "Platform/Clock/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace Correlators;

// Records deliveries; tests wait on it with a real-time bound.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint16_t> ids;
  std::vector<std::uint64_t> keys;
  Timer* rearm = nullptr;  // when set, a delivery of id 1 adds id 2 from inside the callback

  static void Callback(void* context, const _QV_EXPIRATION_ITEM* item) {
    auto* self = static_cast<Deliveries*>(context);
    EXPECT_NE(item->Tuple, nullptr);
    if (self->rearm != nullptr && item->TimerId == 1) {
      EXPECT_EQ(self->rearm->Add(9, item->Instance, 2, 0, item->Key + 1, item->Tuple), STATUS_SUCCESS);
    }
    std::lock_guard<std::mutex> guard(self->mutex);
    self->ids.push_back(item->TimerId);
    self->keys.push_back(item->Key);
    self->changed.notify_all();
  }

  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ids.size() >= n; });
  }
  std::vector<std::uint16_t> Ids() {
    std::lock_guard<std::mutex> guard(mutex);
    return ids;
  }
};

struct InstanceDeleter {
  void operator()(_QV_CORRELATOR_INSTANCE* i) const { FreeCorrelatorInstance(i); }
};

class CorrelatorTimer : public ::testing::Test {
 protected:
  CorrelatorTimer() {
    const std::uint32_t value = 5;
    const _QV_DIMENSION_DATA dim{4, &value};
    EXPECT_EQ(QvTupleCreate(nullptr, 0, &dim, 1, &key_), STATUS_SUCCESS);
    _QV_CORRELATOR_INSTANCE* a = nullptr;
    _QV_CORRELATOR_INSTANCE* b = nullptr;
    EXPECT_EQ(CreateCorrelatorInstance(key_, 1, 0, &a), STATUS_SUCCESS);
    EXPECT_EQ(CreateCorrelatorInstance(key_, 1, 0, &b), STATUS_SUCCESS);
    a_.reset(a);
    b_.reset(b);
    timer_ = std::make_unique<Timer>();
    EXPECT_EQ(timer_->Initialize(&Deliveries::Callback, &log_), STATUS_SUCCESS);
  }
  ~CorrelatorTimer() override {
    timer_.reset();
    QvTupleFree(nullptr, key_);
  }

  NTSTATUS Add(_QV_CORRELATOR_INSTANCE* instance, std::uint16_t id, std::uint32_t delayMs) {
    return timer_->Add(9, instance, id, delayMs, 0x100000 + id, key_);
  }
  void Advance(std::uint32_t ms) { clock_.Advance(Platform::TicksFromMilliseconds(ms)); }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
  Deliveries log_;
  _QV_CORRELATOR_TUPLE* key_ = nullptr;
  std::unique_ptr<_QV_CORRELATOR_INSTANCE, InstanceDeleter> a_, b_;
  std::unique_ptr<Timer> timer_;
};

TEST_F(CorrelatorTimer, EqualExpiriesFireInTheOrderAdded) {
  for (std::uint16_t id : {4, 1, 3, 2}) ASSERT_EQ(Add(a_.get(), id, 50), STATUS_SUCCESS);
  ASSERT_EQ(Add(b_.get(), 7, 20), STATUS_SUCCESS);
  EXPECT_EQ(timer_->GetCurrentExpirationTime(), Timer::QuerySystemTime() + Platform::TicksFromMilliseconds(20));
  EXPECT_EQ(timer_->GetExpirationSeed(), 6u);
  clock_.WaitForWaiters(1);
  Advance(50);
  ASSERT_TRUE(log_.WaitFor(5));
  EXPECT_EQ(log_.Ids(), (std::vector<std::uint16_t>{7, 4, 1, 3, 2}));
  EXPECT_EQ(log_.keys[0], 0x100007u);
  EXPECT_TRUE(IsListEmpty(&a_->Timers));
  EXPECT_EQ(timer_->GetCurrentExpirationTime(), ~0ull);
}

TEST_F(CorrelatorTimer, AnEarlierTimerWakesTheWorkerAndALaterOneWaits) {
  ASSERT_EQ(Add(a_.get(), 1, 1000), STATUS_SUCCESS);
  clock_.WaitForWaiters(1);
  ASSERT_EQ(Add(a_.get(), 2, 10), STATUS_SUCCESS);
  ASSERT_EQ(Add(a_.get(), 3, 2000), STATUS_SUCCESS);
  Advance(10);
  ASSERT_TRUE(log_.WaitFor(1));
  clock_.WaitForWaiters(1);  // parked again, now until the 1000 ms timer
  EXPECT_EQ(log_.Ids(), std::vector<std::uint16_t>{2});
  Advance(990);
  ASSERT_TRUE(log_.WaitFor(2));
  EXPECT_EQ(log_.Ids(), (std::vector<std::uint16_t>{2, 1}));
}

TEST_F(CorrelatorTimer, ZeroDelayFiresWithoutTheClockMoving) {
  ASSERT_EQ(Add(a_.get(), 1, 0), STATUS_SUCCESS);
  ASSERT_TRUE(log_.WaitFor(1));
}

TEST_F(CorrelatorTimer, CancelledTimersNeverFire) {
  ASSERT_EQ(Add(a_.get(), 1, 100), STATUS_SUCCESS);
  ASSERT_EQ(Add(a_.get(), 1, 200), STATUS_SUCCESS);
  ASSERT_EQ(Add(b_.get(), 2, 150), STATUS_SUCCESS);
  ASSERT_EQ(Add(b_.get(), 3, 300), STATUS_SUCCESS);
  EXPECT_EQ(timer_->Delete(a_.get(), 1), STATUS_SUCCESS);  // the first one with that id: 100 ms
  EXPECT_EQ(timer_->Delete(a_.get(), 42), STATUS_SUCCESS);  // no such timer: nothing changes
  EXPECT_EQ(timer_->DeleteByCorrelator(b_.get()), STATUS_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&b_->Timers));
  EXPECT_EQ(timer_->GetCurrentExpirationTime(), Timer::QuerySystemTime() + Platform::TicksFromMilliseconds(200));
  clock_.WaitForWaiters(1);
  Advance(1000);
  ASSERT_TRUE(log_.WaitFor(1));
  ASSERT_EQ(timer_->Delete(a_.get(), 1), STATUS_SUCCESS);
  EXPECT_EQ(log_.Ids(), std::vector<std::uint16_t>{1});
  // With nothing pending the worker waits without a deadline, so no timed waiter remains; a later
  // timer still wakes it.
  ASSERT_EQ(Add(a_.get(), 5, 0), STATUS_SUCCESS);
  ASSERT_TRUE(log_.WaitFor(2));
  EXPECT_EQ(clock_.ParkedWaiters(), 0u);
}

TEST_F(CorrelatorTimer, TheCallbackMayAddTimers) {
  log_.rearm = timer_.get();
  ASSERT_EQ(Add(a_.get(), 1, 0), STATUS_SUCCESS);
  ASSERT_TRUE(log_.WaitFor(2));
  EXPECT_EQ(log_.Ids(), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(log_.keys[1], 0x100002u);
}

TEST_F(CorrelatorTimer, NoCallbackAfterDestruction) {
  ASSERT_EQ(Add(a_.get(), 1, 100), STATUS_SUCCESS);
  ASSERT_EQ(Add(b_.get(), 2, 100), STATUS_SUCCESS);
  clock_.WaitForWaiters(1);
  timer_.reset();  // pending timers and their tuple copies go with it
  EXPECT_TRUE(IsListEmpty(&a_->Timers));
  Advance(1000);
  EXPECT_TRUE(log_.Ids().empty());
}

}  // namespace
