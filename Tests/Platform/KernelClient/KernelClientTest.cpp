#include "Platform/KernelClient/KernelClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "Tests/Platform/KernelClient/SimFixture.h"

namespace {

using Platform::KernelSim::MorvekAgent;

class KernelClientConcurrency : public SimulatorTest {
 protected:
  io_connect_t OpenAgent() {
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
    if (service == MACH_PORT_NULL) return MACH_PORT_NULL;
    io_connect_t connect = MACH_PORT_NULL;
    const kern_return_t result = IOServiceOpen(service, mach_task_self(), 0, &connect);
    IOObjectRelease(service);
    return result == kIOReturnSuccess ? connect : MACH_PORT_NULL;
  }
};

TEST_F(KernelClientConcurrency, ServiceIsFoundOnlyWhilePublished) {
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent")), MACH_PORT_NULL);
  ASSERT_TRUE(Publish());
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
  ASSERT_NE(service, MACH_PORT_NULL);
  Unpublish();
  io_connect_t connect = MACH_PORT_NULL;
  EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnNotFound);
  EXPECT_EQ(connect, MACH_PORT_NULL);
  EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);
}

TEST_F(KernelClientConcurrency, StructCallCarriesInputAndReportsOutputCount) {
  ASSERT_TRUE(Publish());
  io_connect_t connect = OpenAgent();
  ASSERT_NE(connect, MACH_PORT_NULL);
  const std::uint8_t rule[4] = {1, 2, 0xBB, 0x01};
  EXPECT_EQ(IOConnectCallStructMethod(connect, MorvekAgent::kAllowTCPPort, rule, 4, nullptr, nullptr),
            kIOReturnSuccess);
  std::uint16_t allowed = 0;
  std::size_t count = sizeof allowed;
  EXPECT_EQ(IOConnectCallStructMethod(connect, MorvekAgent::kIsTCPPortAllowed, rule, 4, &allowed, &count),
            kIOReturnSuccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(allowed, 1);
  ASSERT_EQ(agent_->Calls().size(), 2u);
  EXPECT_EQ(agent_->Calls()[0].input, std::vector<std::uint8_t>(rule, rule + 4));

  agent_->SetOutputCount(MorvekAgent::kIsTCPPortAllowed, 1);
  count = sizeof allowed;
  EXPECT_EQ(IOConnectCallStructMethod(connect, MorvekAgent::kIsTCPPortAllowed, rule, 4, &allowed, &count),
            kIOReturnSuccess);
  EXPECT_EQ(count, 1u);

  agent_->ForceReturn(MorvekAgent::kContainmentState, kIOReturnNotPermitted);
  std::uint32_t enabled = 0;
  count = sizeof enabled;
  EXPECT_EQ(IOConnectCallStructMethod(connect, MorvekAgent::kContainmentState, nullptr, 0, &enabled, &count),
            kIOReturnNotPermitted);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(IOServiceClose(connect), KERN_SUCCESS);
  EXPECT_EQ(IOConnectCallStructMethod(connect, MorvekAgent::kVersion, nullptr, 0, nullptr, nullptr),
            MACH_SEND_INVALID_DEST);
}

TEST_F(KernelClientConcurrency, CallOnConnectionWhoseServiceWentAwayFailsAsDead) {
  ASSERT_TRUE(Publish());
  io_connect_t connect = OpenAgent();
  ASSERT_NE(connect, MACH_PORT_NULL);
  Unpublish();
  const kern_return_t result = IOConnectCallStructMethod(connect, MorvekAgent::kAllowDNS, nullptr, 0, nullptr, nullptr);
  EXPECT_TRUE(result == MACH_SEND_INVALID_DEST || result == MACH_RCV_PORT_DIED) << KernReturnValue(result);
  IOServiceClose(connect);
}

TEST_F(KernelClientConcurrency, MappingSharesQueueMemoryWithKernelSide) {
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(agent_->SetQueueSize(4, 4096));
  io_connect_t connect = OpenAgent();
  ASSERT_NE(connect, MACH_PORT_NULL);
  mach_vm_address_t address = 0;
  mach_vm_size_t size = 0;
  ASSERT_EQ(IOConnectMapMemory64(connect, 4, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
  EXPECT_EQ(size, 4096u + DATA_QUEUE_MEMORY_HEADER_SIZE);
  auto* queue = reinterpret_cast<IODataQueueMemory*>(address);
  const std::uint8_t entry[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(agent_->InjectEntry(4, entry), kIOReturnSuccess);
  std::uint8_t out[16];
  std::uint32_t outSize = sizeof out;
  ASSERT_EQ(IODataQueueDequeue(queue, out, &outSize), kIOReturnSuccess);
  EXPECT_EQ(outSize, 5u);
  EXPECT_EQ(std::memcmp(out, entry, 5), 0);
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 4, mach_task_self(), address), kIOReturnSuccess);
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 4, mach_task_self(), address), kIOReturnBadArgument);

  agent_->RefuseMapping(2, kIOReturnUnsupported);
  address = 0;
  EXPECT_EQ(IOConnectMapMemory64(connect, 2, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnUnsupported);
  EXPECT_EQ(address, 0u);
  IOServiceClose(connect);
}

// Queues are mapped again on every connection attempt and never unmapped, so a long run holds many
// mappings; every one of them must stay bounded by its own size, whatever its header claims.
TEST_F(KernelClientConcurrency, EveryMappingStaysBoundedWhenManyAreHeld) {
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(agent_->SetQueueSize(4, 4096));
  io_connect_t connect = OpenAgent();
  ASSERT_NE(connect, MACH_PORT_NULL);
  std::vector<mach_vm_address_t> addresses;
  for (int i = 0; i < 80; ++i) {
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(connect, 4, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
    addresses.push_back(address);
    EXPECT_EQ(Platform::KernelClient::RegisteredDataQueueMappingSize(reinterpret_cast<void*>(address)), size)
        << "mapping " << i;
  }
  // The kernel side claims a queue far larger than the mapping: the reader refuses the header.
  IODataQueueMemory* shared = agent_->QueueMemory(4);
  shared->queueSize = 0x40000000;
  shared->head = 0x20000000;
  shared->tail = 0;
  std::uint8_t out[16];
  std::uint32_t outSize = sizeof out;
  EXPECT_EQ(IODataQueueDequeue(reinterpret_cast<IODataQueueMemory*>(addresses.back()), out, &outSize), kIOReturnError);
  for (mach_vm_address_t address : addresses) {
    EXPECT_EQ(IOConnectUnmapMemory64(connect, 4, mach_task_self(), address), kIOReturnSuccess);
    EXPECT_EQ(Platform::KernelClient::RegisteredDataQueueMappingSize(reinterpret_cast<void*>(address)), 0u);
  }
  IOServiceClose(connect);
}

// A kernel side that hands out queue memory it could still shrink: every access past the new end of the
// memory would fault (SIGBUS) in the reader, so the mapping is refused.
class UnsealedQueueClient : public Platform::KernelSim::UserClient {
 public:
  ~UnsealedQueueClient() override {
    if (fd_ >= 0) ::close(fd_);
  }
  kern_return_t Open(Platform::KernelSim::ConnectionId, std::uint32_t) override { return kIOReturnSuccess; }
  kern_return_t Call(Platform::KernelSim::ConnectionId, std::uint32_t, std::span<const std::uint64_t>,
                     std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::vector<std::uint64_t>&,
                     std::vector<std::uint8_t>&) override {
    return kIOReturnUnsupported;
  }
  kern_return_t MapMemory(Platform::KernelSim::ConnectionId, std::uint32_t, int* fd, std::uint64_t* size) override {
    if (fd_ < 0) {
      fd_ = ::memfd_create("unsealed-queue", MFD_CLOEXEC);
      if (fd_ < 0 || ::ftruncate(fd_, kMemorySize) != 0) return kIOReturnNoMemory;
    }
    *fd = fd_;
    *size = kMemorySize;
    return kIOReturnSuccess;
  }
  kern_return_t SetNotificationPort(Platform::KernelSim::ConnectionId, std::uint32_t, int sendFd,
                                    std::uint64_t) override {
    if (sendFd >= 0) ::close(sendFd);
    return kIOReturnSuccess;
  }
  void Closed(Platform::KernelSim::ConnectionId) override {}

 private:
  static constexpr std::size_t kMemorySize = 4096 + DATA_QUEUE_MEMORY_HEADER_SIZE;
  int fd_ = -1;
};

TEST_F(KernelClientConcurrency, QueueMemoryTheKernelSideCanShrinkIsNotMapped) {
  ASSERT_TRUE(simulator_->Publish("UnsealedQueue", std::make_shared<UnsealedQueueClient>()));
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("UnsealedQueue"));
  ASSERT_NE(service, MACH_PORT_NULL);
  io_connect_t connect = MACH_PORT_NULL;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  IOObjectRelease(service);
  mach_vm_address_t address = 0;
  mach_vm_size_t size = 0;
  EXPECT_NE(IOConnectMapMemory64(connect, 4, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
  EXPECT_EQ(address, 0u);
  IOServiceClose(connect);
}

struct NotifyBuffer {
  mach_msg_header_t header;
  std::uint8_t body[544];
};

TEST_F(KernelClientConcurrency, NotificationMessageArrivesWithTrailer) {
  ASSERT_TRUE(Publish());
  io_connect_t connect = OpenAgent();
  ASSERT_NE(connect, MACH_PORT_NULL);
  mach_port_t port = MACH_PORT_NULL;
  ASSERT_EQ(IOCreateReceivePort(53, &port), kIOReturnSuccess);
  ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, port, 0), kIOReturnSuccess);
  ASSERT_TRUE(agent_->HasNotificationPort());

  NotifyBuffer buffer{};
  EXPECT_EQ(mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 0, MACH_PORT_NULL),
            MACH_RCV_TIMED_OUT);

  const std::uint8_t text[3] = {'a', 'b', 'c'};
  ASSERT_TRUE(agent_->SendNotification(7, text));
  ASSERT_EQ(mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 10000, MACH_PORT_NULL),
            KERN_SUCCESS);
  EXPECT_EQ(buffer.header.msgh_size, 560u);
  EXPECT_EQ(buffer.header.msgh_id, 53);
  std::uint32_t messageType;
  std::memcpy(&messageType, buffer.body + 4, 4);
  EXPECT_EQ(messageType, 7u);
  EXPECT_EQ(std::memcmp(buffer.body + 12, text, 3), 0);
  mach_msg_trailer_t trailer;
  std::memcpy(&trailer, reinterpret_cast<std::uint8_t*>(&buffer) + 560, sizeof trailer);
  EXPECT_EQ(trailer.msgh_trailer_size, 8u);

  // A message that does not fit with its trailer is dropped and reported.
  std::vector<std::uint8_t> oversized(600, 1);
  ASSERT_TRUE(agent_->SendRawNotification(oversized));
  EXPECT_EQ(mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 10000, MACH_PORT_NULL),
            MACH_RCV_TOO_LARGE);

  // The kernel side drops the port with the connection.
  IOServiceClose(connect);
  EXPECT_EQ(mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 10000, MACH_PORT_NULL),
            MACH_RCV_PORT_DIED);
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
  EXPECT_EQ(mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 10, MACH_PORT_NULL),
            MACH_RCV_INVALID_NAME);
}

TEST_F(KernelClientConcurrency, DeallocatingPortWakesBlockedReceive) {
  mach_port_t port = IODataQueueAllocateNotificationPort();
  ASSERT_NE(port, MACH_PORT_NULL);
  kern_return_t result = KERN_SUCCESS;
  std::thread receiver([&] {
    NotifyBuffer buffer{};
    result = mach_msg(&buffer.header, MACH_RCV_MSG, 0, sizeof buffer, port, 0, MACH_PORT_NULL);
  });
  // The receive blocks without a time-out; only the deallocation can end it.
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
  receiver.join();
  EXPECT_EQ(result, MACH_RCV_INVALID_NAME);
}

struct MatchLog {
  std::vector<std::string> seen;
};
void RecordServices(void* refCon, io_iterator_t iterator) {
  auto* log = static_cast<MatchLog*>(refCon);
  while (io_object_t service = IOIteratorNext(iterator)) {
    log->seen.push_back(IOServiceName(service));
    IOObjectRelease(service);
  }
}

TEST_F(KernelClientConcurrency, MatchedAndTerminatedNotificationsFollowPublication) {
  IONotificationPortRef notify = IONotificationPortCreate(kIOMainPortDefault);
  ASSERT_NE(notify, nullptr);
  MatchLog matched, terminated;
  io_iterator_t first = 0, gone = 0;
  ASSERT_EQ(IOServiceAddMatchingNotification(notify, kIOFirstMatchNotification, IOServiceMatching("MorvekAgent"),
                                             RecordServices, &matched, &first),
            kIOReturnSuccess);
  ASSERT_EQ(IOServiceAddMatchingNotification(notify, kIOTerminatedNotification, IOServiceMatching("MorvekAgent"),
                                             RecordServices, &terminated, &gone),
            kIOReturnSuccess);
  RecordServices(&matched, first);  // arms: nothing published yet
  EXPECT_TRUE(matched.seen.empty());
  pollfd p{IONotificationPortGetFileDescriptor(notify), POLLIN, 0};
  ASSERT_TRUE(Publish());
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  IONotificationPortDispatch(notify);
  EXPECT_EQ(matched.seen, std::vector<std::string>{"MorvekAgent"});
  EXPECT_TRUE(terminated.seen.empty());
  Unpublish();
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  IONotificationPortDispatch(notify);
  EXPECT_EQ(matched.seen, std::vector<std::string>{"MorvekAgent"});
  EXPECT_EQ(terminated.seen, std::vector<std::string>{"MorvekAgent"});
  IONotificationPortDestroy(notify);
}

// A kernel side that stopped taking connections: once its backlog is full a connect would wait for ever,
// so the opening must give up after the call time-out as every other exchange does.
TEST(KernelClientStalledService, OpenGivesUpWhenTheServiceTakesNoConnections) {
  TemporaryRoot root;
  std::filesystem::create_directories(Platform::KernelClient::ServiceDirectory());
  const std::string path = Platform::KernelClient::ServicePath("Stalled");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> pending;  // connections nobody accepts, until the backlog takes no more
  for (;;) {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(s);
      break;
    }
    pending.push_back(s);
  }
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("Stalled"));
  ASSERT_NE(service, MACH_PORT_NULL);

  std::promise<kern_return_t> opened;
  std::thread opener([&] {
    io_connect_t connect = MACH_PORT_NULL;
    opened.set_value(IOServiceOpen(service, mach_task_self(), 0, &connect));
  });
  auto result = opened.get_future();
  const bool ended = result.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  ::close(listener);  // ends a connect still waiting, so the thread can be joined
  opener.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.get(), kIOReturnNotResponding);
  IOObjectRelease(service);
  for (int s : pending) ::close(s);
}

}  // namespace

namespace {

// A callback that registers a further notification on the same port while the port dispatches: the
// registrations grow under the dispatch, which must neither touch freed memory nor lose the new one.
struct Reregistering {
  IONotificationPortRef notify = nullptr;
  MatchLog log;
  MatchLog added;
  std::vector<io_iterator_t> iterators;
};
void MatchAndRegisterAnother(void* refCon, io_iterator_t iterator) {
  auto* state = static_cast<Reregistering*>(refCon);
  RecordServices(&state->log, iterator);
  for (int i = 0; i < 8; ++i) {  // enough to move the list's storage
    io_iterator_t another = 0;
    if (IOServiceAddMatchingNotification(state->notify, kIOFirstMatchNotification, IOServiceMatching("MorvekAgent"),
                                         RecordServices, &state->added, &another) == kIOReturnSuccess) {
      state->iterators.push_back(another);
    }
  }
}

TEST_F(KernelClientConcurrency, ACallbackMayRegisterAnotherNotificationWhileItIsCalled) {
  Reregistering state;
  state.notify = IONotificationPortCreate(kIOMainPortDefault);
  ASSERT_NE(state.notify, nullptr);
  io_iterator_t first = 0;
  ASSERT_EQ(IOServiceAddMatchingNotification(state.notify, kIOFirstMatchNotification, IOServiceMatching("MorvekAgent"),
                                             MatchAndRegisterAnother, &state, &first),
            kIOReturnSuccess);
  RecordServices(&state.log, first);  // arms: nothing published yet
  pollfd p{IONotificationPortGetFileDescriptor(state.notify), POLLIN, 0};
  ASSERT_TRUE(Publish());
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  IONotificationPortDispatch(state.notify);
  EXPECT_EQ(state.log.seen, std::vector<std::string>{"MorvekAgent"});
  ASSERT_EQ(state.iterators.size(), 8u);
  // Each registration made in the callback holds the service published at that time, once.
  for (io_iterator_t iterator : state.iterators) RecordServices(&state.added, iterator);
  EXPECT_EQ(state.added.seen, std::vector<std::string>(8, "MorvekAgent"));

  // The next publication reaches every registration, old and new.
  Unpublish();
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  IONotificationPortDispatch(state.notify);
  state.added.seen.clear();
  ASSERT_TRUE(Publish());
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  IONotificationPortDispatch(state.notify);
  EXPECT_EQ(state.log.seen, (std::vector<std::string>{"MorvekAgent", "MorvekAgent"}));
  EXPECT_EQ(state.added.seen, std::vector<std::string>(8, "MorvekAgent"));
  IONotificationPortDestroy(state.notify);
}

}  // namespace

namespace {

// Notification ports made and destroyed over a long run, with services left in their iterators: the
// iterators and the services they hold go with the port.
TEST_F(KernelClientConcurrency, DestroyedNotificationPortsLeaveNoNames) {
  ASSERT_TRUE(Publish());
  auto round = [] {
    IONotificationPortRef notify = IONotificationPortCreate(kIOMainPortDefault);
    if (notify == nullptr) return false;
    io_iterator_t matched = 0, terminated = 0;
    const bool added =
        IOServiceAddMatchingNotification(notify, kIOFirstMatchNotification, IOServiceMatching("MorvekAgent"), nullptr,
                                         nullptr, &matched) == kIOReturnSuccess &&
        IOServiceAddMatchingNotification(notify, kIOTerminatedNotification, IOServiceMatching("MorvekAgent"), nullptr,
                                         nullptr, &terminated) == kIOReturnSuccess;
    IONotificationPortDestroy(notify);  // the first-match iterator still holds the published service
    return added;
  };
  ASSERT_TRUE(round());
  const std::size_t names = Platform::KernelClient::LiveNameCount();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(round());  // each costs the kernel's inotify teardown, ~10 ms
  EXPECT_EQ(Platform::KernelClient::LiveNameCount(), names);

  // An iterator released by itself lets go of what it holds too.
  IONotificationPortRef notify = IONotificationPortCreate(kIOMainPortDefault);
  ASSERT_NE(notify, nullptr);
  io_iterator_t matched = 0;
  ASSERT_EQ(IOServiceAddMatchingNotification(notify, kIOFirstMatchNotification, IOServiceMatching("MorvekAgent"),
                                             nullptr, nullptr, &matched),
            kIOReturnSuccess);
  EXPECT_EQ(Platform::KernelClient::LiveNameCount(), names + 2);
  EXPECT_EQ(IOObjectRelease(matched), KERN_SUCCESS);
  EXPECT_EQ(Platform::KernelClient::LiveNameCount(), names);
  IONotificationPortDestroy(notify);
}

}  // namespace
