// The work-queue test receiver: request events in, reply events out, on a queue with a manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/WorkQueue/WorkQueueTest.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Core/WorkQueue/WorkQueueFixture.h"

namespace {

using WorkQueueTesting::Signal;

constexpr std::uint32_t kRequestType = 0x108003D1;
constexpr NTSTATUS kDoubleActivation = QvStatus(0xE0110041);

struct Reply {
  std::uint32_t flags;
  std::uint32_t status;
  std::uint32_t sessionId;
  std::optional<std::uint64_t> batch;
  bool operator==(const Reply&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reply& r) {
  out << "{flags " << r.flags << ", status 0x" << std::hex << r.status << std::dec << ", session " << r.sessionId
      << ", batch ";
  if (r.batch) {
    out << *r.batch;
  } else {
    out << "-";
  }
  return out << "}";
}

Reply R(std::uint32_t flags, NTSTATUS status, std::uint32_t session, std::optional<std::uint64_t> batch) {
  return Reply{flags, static_cast<std::uint32_t>(status), session, batch};
}

// The manifest's metadata, and a record of every reply thrown.
class RecordingBus final : public IEventBus {
 public:
  ~RecordingBus() {
    for (IEvent* e : thrown_) e->Release();
  }

  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  std::uint32_t GetRefCountUnsafe() override { return 1; }
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override { return manifest_.QueryInterface(iid, out); }
  void* GetConfigurationContext() override { return nullptr; }

  void QVThrow(IEvent* event) override { Record(event); }
  void QVThrowImmediate(IEvent* event) override { Record(event); }
  NTSTATUS QVAsyncEventThrow(IEvent* event, std::uint16_t) override {
    Record(event);
    return STATUS_SUCCESS;
  }
  bool InQVThrowContext() override { return false; }
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) override { return manifest_.IsEventNeeded(type); }
  NTSTATUS GetEventFieldData(_QV_EVENT_TYPE type, std::uint16_t* count, const _EVENT_FIELD_DATA** fields) override {
    return manifest_.GetEventFieldData(type, count, fields);
  }
  const _FIELD_DATA* GetFieldData(std::uint16_t id) override { return manifest_.GetFieldData(id); }
  NTSTATUS GetEventTransmissionData(_QV_EVENT_TYPE type, std::uint8_t* a, std::uint8_t* b) override {
    return manifest_.GetEventTransmissionData(type, a, b);
  }
  std::uint32_t GetBaseFieldTypeSize(std::uint16_t type) override { return manifest_.GetBaseFieldTypeSize(type); }
  NTSTATUS GetFieldSizeByFieldId(std::uint16_t id, std::uint32_t* size) override {
    return manifest_.GetFieldSizeByFieldId(id, size);
  }
  NTSTATUS GetFieldTypeByFieldId(std::uint16_t id, std::uint16_t* type) override {
    return manifest_.GetFieldTypeByFieldId(id, type);
  }
  bool IsOptionalField(IEvent* event, std::uint16_t id) override { return manifest_.IsOptionalField(event, id); }
  NTSTATUS AddPerfData(_PERF_QUEUE_VALUES* values) override { return manifest_.AddPerfData(values); }
  NTSTATUS HasPhasePassed(std::uint64_t phase, std::uint8_t* passed) override {
    return manifest_.HasPhasePassed(phase, passed);
  }
  NTSTATUS GetStopEvent(QV_EVENT** event) override { return manifest_.GetStopEvent(event); }
  bool IsBusStopping() override { return false; }

  std::vector<Reply> Replies() {
    std::lock_guard guard(signal_.Mutex());
    return replies_;
  }
  // Waits until `n` replies were thrown in all; returns them.
  std::vector<Reply> WaitReplies(std::size_t n) {
    EXPECT_TRUE(signal_.WaitFor([&] { return replies_.size() >= n; })) << "only " << Replies().size() << " replies";
    return Replies();
  }

 private:
  template <typename T>
  static std::optional<T> Field(IEvent* event, std::uint16_t id) {
    const void* value = event->GetFieldPointer(id);
    if (value == nullptr) return std::nullopt;
    T v;
    std::memcpy(&v, value, sizeof v);
    return v;
  }

  void Record(IEvent* event) {
    EXPECT_EQ(event->GetEventType(), WorkQueue::kWorkQueueTestReplyType);
    const Reply reply{Field<std::uint32_t>(event, 5).value_or(~0u), Field<std::uint32_t>(event, 4).value_or(~0u),
                      Field<std::uint32_t>(event, 134).value_or(~0u), Field<std::uint64_t>(event, 144)};
    signal_.Update([&] {
      replies_.push_back(reply);
      thrown_.push_back(event);
    });
  }

  EventsTest::ManifestBus manifest_;
  Signal signal_;
  std::vector<Reply> replies_;
  std::vector<IEvent*> thrown_;
};

// A request event built by hand, so that required fields can also be left out.
struct RequestFields {
  std::optional<std::uint32_t> flags{};
  std::optional<std::uint32_t> session{};
  std::optional<std::uint32_t> timeout{};
  std::optional<std::uint64_t> parameter1{};
  std::optional<std::uint32_t> id{};
  std::optional<std::uint32_t> length{};
  std::optional<std::uint32_t> interfaceIndex{};
  std::uint32_t type = kRequestType;
};

class RequestEvent final : public QVComponent<IEvent> {
 public:
  explicit RequestEvent(const RequestFields& f) : QVComponent(nullptr), type_(f.type) {
    Put(5, f.flags);
    Put(134, f.session);
    Put(593, f.timeout);
    Put(47, f.id);
    Put(37, f.length);
    Put(298, f.interfaceIndex);
    Put(144, f.parameter1);
  }
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t id) override {
    const auto found = values_.find(id);
    return found == values_.end() ? nullptr : found->second.data();
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

 private:
  template <typename T>
  void Put(std::uint16_t id, std::optional<T> value) {
    if (!value) return;
    std::array<std::uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &*value, sizeof(T));
    values_[id] = bytes;
  }
  std::uint32_t type_;
  std::map<std::uint16_t, std::array<std::uint8_t, 8>> values_;
};

// Forwards to a real queue; item creation fails at the given attempt, releases are counted.
class FailingQueue final : public QVComponent<WorkQueue::IWorkQueue> {
 public:
  FailingQueue(WorkQueue::IWorkQueue* inner, int failAt) : QVComponent(nullptr), inner_(inner), failAt_(failAt) {
    inner_->AddRef();
  }
  ~FailingQueue() override { inner_->Release(); }

  int created = 0;
  int released = 0;

  NTSTATUS CreateWorkItem(WorkQueue::PQV_WORK_HANDLE_ROUTINE r, WorkQueue::PQV_WORK_HANDLE_ROUTINE c,
                          std::uint64_t context, _QV_WORK_HANDLE** h) override {
    if (created == failAt_) return STATUS_INSUFFICIENT_RESOURCES;
    ++created;
    return inner_->CreateWorkItem(r, c, context, h);
  }
  NTSTATUS ActivateWorkItem(_QV_WORK_HANDLE* h, std::uint32_t d) override { return inner_->ActivateWorkItem(h, d); }
  NTSTATUS CancelWorkItem(_QV_WORK_HANDLE* h) override { return inner_->CancelWorkItem(h); }
  NTSTATUS ReleaseWorkItem(_QV_WORK_HANDLE* h) override {
    ++released;
    return inner_->ReleaseWorkItem(h);
  }
  NTSTATUS CreateAndActivateWorkItem(WorkQueue::PQV_WORK_ROUTINE r, WorkQueue::PQV_WORK_ROUTINE c, std::uint64_t x,
                                     std::uint64_t k, std::uint32_t d) override {
    return inner_->CreateAndActivateWorkItem(r, c, x, k, d);
  }
  void ReleaseWorkItems(std::uint64_t k) override { inner_->ReleaseWorkItems(k); }
  void GetStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c, std::uint32_t* d, std::uint32_t* e) override {
    inner_->GetStats(a, b, c, d, e);
  }
  NTSTATUS SetConfig(std::uint32_t a, std::uint32_t b) override { return inner_->SetConfig(a, b); }
  NTSTATUS AdvanceTimeDelta(std::uint64_t d) override { return inner_->AdvanceTimeDelta(d); }

 private:
  WorkQueue::IWorkQueue* inner_;
  int failAt_;
};

// The receiver on a queue the test hands in.
class TestReceiver final : public WorkQueue::WorkQueueTest {
 public:
  TestReceiver(WorkQueue::IWorkQueue* queue) : WorkQueueTest(nullptr), queue_(queue) {}

 protected:
  NTSTATUS OpenQueue(WorkQueue::IWorkQueue** queue) override {
    queue_->AddRef();
    *queue = queue_;
    return STATUS_SUCCESS;
  }

 private:
  WorkQueue::IWorkQueue* queue_;
};

class Receiver {
 public:
  explicit Receiver(int failCreationAt = -1) : fixture_(4) {
    WorkQueue::IWorkQueue* queue = &fixture_.Queue();
    if (failCreationAt >= 0) queue = failing_ = new FailingQueue(queue, failCreationAt);
    receiver_ = new TestReceiver(queue);
    EXPECT_EQ(receiver_->Initialize(), STATUS_SUCCESS);
  }
  ~Receiver() {
    DestroyReceiver();
    if (failing_ != nullptr) failing_->Release();
  }

  void DestroyReceiver() {
    if (receiver_ != nullptr) receiver_->Release();
    receiver_ = nullptr;
  }
  void Send(const RequestFields& fields) {
    IEvent* event = new RequestEvent(fields);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(receiver_->ProcessEvent(&context, event, 0), STATUS_SUCCESS);
    event->Release();
  }
  // Sends and returns the replies thrown while the receiver handled the request.
  std::vector<Reply> Answer(const RequestFields& fields) {
    const std::size_t before = bus_.Replies().size();
    Send(fields);
    std::vector<Reply> all = bus_.Replies();
    return std::vector<Reply>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Waits until the replies include `expected` (in any order among the others).
  bool WaitFor(const Reply& expected) {
    for (std::size_t n = 1;; ++n) {
      const std::vector<Reply> all = bus_.WaitReplies(n);
      if (all.size() < n) return false;
      if (std::count(all.begin(), all.end(), expected) > 0) return true;
    }
  }
  std::size_t Count(const Reply& r) {
    const auto all = bus_.Replies();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), r));
  }

  RecordingBus& Bus() { return bus_; }
  Platform::ManualClock& Clock() { return fixture_.Clock(); }
  WorkQueue::WorkQueue& Queue() { return fixture_.Queue(); }
  FailingQueue* Failing() { return failing_; }

 private:
  WorkQueueTesting::QueueOnManualClock fixture_;
  RecordingBus bus_;
  FailingQueue* failing_ = nullptr;
  TestReceiver* receiver_ = nullptr;
};

TEST(WorkQueueTestReceiverConcurrency, CountingBatchNotifiesOnceItsRunsReachTheBatchSize) {
  Receiver r;
  EXPECT_EQ(r.Answer({.flags = 1, .session = 7, .length = 3}), std::vector<Reply>{R(1, STATUS_SUCCESS, 7, 0)});
  EXPECT_EQ(r.Answer({.flags = 1, .session = 8}), std::vector<Reply>{R(1, STATUS_SUCCESS, 8, 1)}) << "ids count up";

  r.Send({.flags = 2, .session = 7, .parameter1 = 0});
  ASSERT_TRUE(r.WaitFor(R(2, STATUS_SUCCESS, 7, 0)));
  ASSERT_TRUE(r.WaitFor(R(20, STATUS_SUCCESS, 7, 0)));
  // One more run than the batch has items is reported as a failure.
  r.Send({.flags = 2, .session = 7, .parameter1 = 0, .id = 2, .length = 1});
  ASSERT_TRUE(r.WaitFor(R(2, STATUS_UNSUCCESSFUL, 7, 0)));
  EXPECT_EQ(r.Count(R(20, STATUS_SUCCESS, 7, 0)), 1u);
}

TEST(WorkQueueTestReceiverConcurrency, RequestsLackingFlagsOrSessionOrOfAnotherFamilyAreIgnored) {
  Receiver r;
  const RequestFields ignored[] = {
      {.session = 1, .length = 1},
      {.flags = 1, .length = 1},
      {.flags = 1, .session = 1, .type = WorkQueue::kWorkQueueTestReplyType},
      {.flags = 9, .session = 1},
  };
  for (const RequestFields& request : ignored) EXPECT_TRUE(r.Answer(request).empty());
  // Nothing was created by them: the first batch still gets id 0.
  EXPECT_EQ(r.Answer({.flags = 1, .session = 1}), std::vector<Reply>{R(1, STATUS_SUCCESS, 1, 0)});
}

TEST(WorkQueueTestReceiverConcurrency, RangesAreClampedToTheBatch) {
  struct Case {
    std::optional<std::uint32_t> id, length;
    std::vector<bool> released;  // per item of a batch of 5
  };
  const Case cases[] = {
      {1, 2, {false, true, true, false, false}},
      {9, 2, {true, true, false, false, false}},  // an id beyond the batch counts as 0
      {3, std::nullopt, {false, false, false, true, true}},
      {3, 10, {false, false, false, true, true}},
      {std::nullopt, std::nullopt, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    Receiver r;
    ASSERT_EQ(r.Answer({.flags = 1, .session = 2, .length = 5}), std::vector<Reply>{R(1, STATUS_SUCCESS, 2, 0)});
    EXPECT_EQ(r.Answer({.flags = 3, .session = 2, .parameter1 = 0, .id = c.id, .length = c.length}),
              std::vector<Reply>{R(3, STATUS_SUCCESS, 2, 0)});
    for (std::uint32_t k = 0; k < 5; ++k) {
      // Cancelling probes an item without changing it; a released item is missing.
      const NTSTATUS expected = c.released[k] ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
      EXPECT_EQ(r.Answer({.flags = 4, .session = 2, .parameter1 = 0, .id = k, .length = 1}),
                std::vector<Reply>{R(4, expected, 2, 0)})
          << "item " << k;
    }
    // Releasing a missing item is not answered.
    EXPECT_TRUE(r.Answer({.flags = 3, .session = 2, .parameter1 = 0, .id = c.id, .length = c.length}).empty());
  }
}

TEST(WorkQueueTestReceiverConcurrency, ActivateCancelForgetAndMissingBatches) {
  Receiver r;
  ASSERT_EQ(r.Answer({.flags = 1, .session = 3, .length = 2}), std::vector<Reply>{R(1, STATUS_SUCCESS, 3, 0)});
  struct Step {
    RequestFields request;
    std::vector<Reply> answer;
  };
  const Step steps[] = {
      {{.flags = 2, .session = 3, .timeout = 60'000, .parameter1 = 0}, {R(2, STATUS_SUCCESS, 3, 0)}},
      {{.flags = 2, .session = 3, .timeout = 60'000, .parameter1 = 0}, {R(2, kDoubleActivation, 3, 0)}},
      {{.flags = 4, .session = 3, .parameter1 = 0}, {R(4, STATUS_SUCCESS, 3, 0)}},
      {{.flags = 2, .session = 3, .timeout = 60'000, .parameter1 = 0}, {R(2, STATUS_SUCCESS, 3, 0)}},
      {{.flags = 2, .session = 3, .parameter1 = 5}, {R(2, STATUS_UNSUCCESSFUL, 3, 5)}},
      {{.flags = 4, .session = 3, .parameter1 = 5}, {R(4, STATUS_UNSUCCESSFUL, 3, 5)}},
      {{.flags = 3, .session = 3, .parameter1 = 5}, {}},
      {{.flags = 5, .session = 3, .parameter1 = 0}, {R(5, STATUS_SUCCESS, 3, std::nullopt)}},
      {{.flags = 2, .session = 3, .parameter1 = 0}, {R(2, STATUS_UNSUCCESSFUL, 3, 0)}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(r.Answer(step.request), step.answer) << "flags " << *step.request.flags;
  }
  // The forgotten batch's items stay scheduled until the receiver goes, which releases them.
}

TEST(WorkQueueTestReceiverConcurrency, RearmingItemRunsThreeTimesTwoSecondsApart) {
  Receiver r;
  ASSERT_EQ(r.Answer({.flags = 1, .session = 4, .interfaceIndex = 3}), std::vector<Reply>{R(1, STATUS_SUCCESS, 4, 0)});
  r.Send({.flags = 2, .session = 4, .parameter1 = 0});
  for (int rearm = 0; rearm < 2; ++rearm) {
    // Wait until the run has re-armed the item for later, then move the clock to that time.
    ASSERT_TRUE(WorkQueueTesting::Eventually([&] { return WorkQueue::WorkQueueInspector::WaitingForTime(r.Queue()); }));
    EXPECT_EQ(r.Count(R(20, STATUS_SUCCESS, 4, 0)), 0u) << "notice after " << rearm + 1 << " runs";
    r.Clock().Advance(Platform::TicksFromMilliseconds(2000));
  }
  ASSERT_TRUE(r.WaitFor(R(3, STATUS_SUCCESS, 4, 0)));
  const std::vector<Reply> all = r.Bus().Replies();
  const auto notice = std::find(all.begin(), all.end(), R(20, STATUS_SUCCESS, 4, 0));
  const auto release = std::find(all.begin(), all.end(), R(3, STATUS_SUCCESS, 4, 0));
  ASSERT_NE(notice, all.end());
  EXPECT_LT(notice, release) << "the notice comes before the release reply";
}

TEST(WorkQueueTestReceiverConcurrency, WaitingItemNotifiesAfterTenSecondsOnTheClock) {
  Receiver r;
  ASSERT_EQ(r.Answer({.flags = 1, .session = 5, .interfaceIndex = 2}), std::vector<Reply>{R(1, STATUS_SUCCESS, 5, 0)});
  r.Send({.flags = 2, .session = 5, .parameter1 = 0});
  // The timer and the waiting routine are the clock's timed waiters.
  r.Clock().WaitForWaiters(2);
  r.Clock().Advance(Platform::TicksFromSeconds(10) - 1);
  r.Clock().WaitForWaiters(2);
  EXPECT_EQ(r.Count(R(20, STATUS_SUCCESS, 5, 0)), 0u);
  r.Clock().Advance(1);
  EXPECT_TRUE(r.WaitFor(R(20, STATUS_SUCCESS, 5, 0)));
}

TEST(WorkQueueTestReceiverConcurrency, DestroyingTheReceiverEndsAWaitingItemWithoutANotice) {
  Receiver r;
  ASSERT_EQ(r.Answer({.flags = 1, .session = 6, .interfaceIndex = 2}), std::vector<Reply>{R(1, STATUS_SUCCESS, 6, 0)});
  r.Send({.flags = 2, .session = 6, .parameter1 = 0});
  r.Clock().WaitForWaiters(2);
  r.DestroyReceiver();  // would block for 10 s of the manual clock, which never moves
  EXPECT_EQ(r.Count(R(20, STATUS_SUCCESS, 6, 0)), 0u);
}

TEST(WorkQueueTestReceiverConcurrency, FailedCreationKeepsEightPerTenItemsMade) {
  struct Case {
    int failAt;
    int kept;
  };
  for (const Case c : {Case{5, 0}, Case{15, 8}, Case{25, 16}}) {
    Receiver r(c.failAt);
    EXPECT_EQ(r.Answer({.flags = 1, .session = 9, .length = 30}),
              std::vector<Reply>{R(1, STATUS_INSUFFICIENT_RESOURCES, 9, 0)});
    EXPECT_EQ(r.Failing()->created, c.failAt);
    EXPECT_EQ(r.Failing()->released, c.failAt - c.kept) << "fail at " << c.failAt;
    // The batch is as large as what it kept: a counting batch notifies after that many runs.
    if (c.kept > 0) {
      r.Send({.flags = 2, .session = 9, .parameter1 = 0});
      EXPECT_TRUE(r.WaitFor(R(20, STATUS_SUCCESS, 9, 0)));
    }
    r.DestroyReceiver();
    EXPECT_EQ(r.Failing()->released, c.failAt) << "the receiver releases what it kept";
  }
}

TEST(WorkQueueTestReceiverConcurrency, MalformedBatches) {
  Receiver r;
  // An unknown kind makes no items; the empty batch exists and acting on it succeeds.
  EXPECT_EQ(r.Answer({.flags = 1, .session = 1, .length = 4, .interfaceIndex = 7}),
            std::vector<Reply>{R(1, STATUS_SUCCESS, 1, 0)});
  EXPECT_EQ(r.Answer({.flags = 2, .session = 1, .parameter1 = 0}), std::vector<Reply>{R(2, STATUS_SUCCESS, 1, 0)});
  EXPECT_EQ(r.Answer({.flags = 1, .session = 1, .length = 0x10001}),
            std::vector<Reply>{R(1, STATUS_INVALID_PARAMETER, 1, std::nullopt)});
}

}  // namespace
