// The telemetry path: 512-byte Event messages written to the loopback test cloud through the TLS stream
// task (each write waited for, and pipelined), and the whole path from the kernel's cloud queue through
// the message store and the cloud communication component to the cloud and its acknowledgements back,
// against plain blocking OpenSSL writes of the same bytes on one connection to the same server.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Platform/Tls/Session.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Protocol/CloudReceive.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Tools/TestCloud/TestCloud.h"

namespace {

using namespace Communications;

constexpr std::size_t kMessageSize = 512;

std::string PkiDir() { return std::string(QV_SOURCE_DIR) + "/Tests/Fixtures/Pki"; }
std::string Pki(const char* file) { return PkiDir() + "/" + file; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "cloud path bench: %s\n", what);
  std::abort();
}

CloudProtoEvent Event512() {
  CloudProtoEvent event;
  event.txID = 1;
  event.eventType = 0x10800175;
  event.eventData.assign(kMessageSize - CloudProtoEvent::kFixedSize, 0x5A);
  return event;
}

std::unique_ptr<TestCloud::Server> StartCloud(TestCloud::Script::Acks acks = TestCloud::Script::Acks::none) {
  TestCloud::Script script;
  script.acks = acks;  // none: the client only writes
  script.connectionLimit = std::chrono::minutes(10);
  std::string error;
  auto cloud = TestCloud::Server::Start(TestCloud::Pki::FromDirectory(PkiDir()), script, 0, error);
  if (!cloud) Fail(error.c_str());
  return cloud;
}

// Waits for a number of completions.
class Countdown {
 public:
  void Add(int n) {
    std::lock_guard lock(mutex_);
    left_ += n;
  }
  void Done() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_ = 0;
};

struct TlsClient {
  class Trusting : public Platform::Tls::SessionDelegate {
    void urlSession(Platform::Tls::Session&, Platform::Tls::StreamTask&,
                    const Platform::Tls::AuthenticationChallenge& challenge,
                    Platform::Tls::ChallengeCompletion done) override {
      done(Platform::Tls::AuthChallengeDisposition::useCredential,
           Platform::Tls::Credential::initWithTrust(challenge.protectionSpace.serverTrust));
    }
  };

  std::shared_ptr<Platform::Tls::Session> session;
  std::shared_ptr<Platform::Tls::StreamTask> task;

  explicit TlsClient(std::uint16_t port) {
    Platform::Tls::SessionConfiguration configuration;
    configuration.trustAnchorsFile = Pki("ca.pem");
    session = Platform::Tls::Session::sessionWithConfiguration(configuration, std::make_shared<Trusting>());
    task = session->streamTaskWithHostName("localhost", port);
    task->startSecureConnection();
    task->resume();
    if (Write(CloudProtoConnectV2{}.allNetworkData())) Fail("connect message not written");
    Countdown reply;
    reply.Add(1);
    bool ok = false;
    receiveHeader(task, 10, [&](ReceiveResult r) {
      ok = r.has_value();
      reply.Done();
    });
    reply.Wait();
    if (!ok) Fail("no established message");
  }
  ~TlsClient() {
    task->cancel();
    session->invalidateAndCancel();
  }

  std::optional<Platform::Tls::Error> Write(Bytes bytes) {
    Countdown done;
    done.Add(1);
    std::optional<Platform::Tls::Error> error;
    task->writeData(std::move(bytes), 60, [&](std::optional<Platform::Tls::Error> e) {
      error = e;
      done.Done();
    });
    done.Wait();
    return error;
  }
};

void BM_StreamTaskSendEach(benchmark::State& state) {
  auto cloud = StartCloud();
  TlsClient client(cloud->port());
  CloudProtoEvent event = Event512();
  for (auto _ : state) {
    ++event.txID;
    if (client.Write(event.allNetworkData())) Fail("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageSize));
}
BENCHMARK(BM_StreamTaskSendEach)->UseRealTime();

void BM_StreamTaskPipelined(benchmark::State& state) {
  auto cloud = StartCloud();
  TlsClient client(cloud->port());
  CloudProtoEvent event = Event512();
  constexpr int kBatch = 256;
  for (auto _ : state) {
    Countdown done;
    done.Add(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      ++event.txID;
      client.task->writeData(event.allNetworkData(), 60, [&](std::optional<Platform::Tls::Error> e) {
        if (e) Fail("write failed");
        done.Done();
      });
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kMessageSize));
}
BENCHMARK(BM_StreamTaskPipelined)->UseRealTime();

// A temporary root with the kernel simulator serving the agent, for the benchmark's life.
struct SimulatedKernel {
  SimulatedKernel() : previousRoot(Platform::RootPrefix()) {
    char pattern[] = "/tmp/qvbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
    root = pattern;
    Platform::SetRootPrefix(root);
    simulator = Platform::KernelSim::Simulator::Start();
    if (!simulator || !simulator->Publish(Platform::KernelSim::MorvekAgent::kServiceName, agent)) Fail("simulator");
  }
  ~SimulatedKernel() {
    simulator.reset();
    Platform::SetRootPrefix(previousRoot);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string previousRoot;
  std::string root;
  std::shared_ptr<Platform::KernelSim::MorvekAgent> agent = std::make_shared<Platform::KernelSim::MorvekAgent>();
  std::unique_ptr<Platform::KernelSim::Simulator> simulator;
};

// Polls every 100 us: waiting on the cloud's counters would wake this thread for every message.
template <class Predicate>
void PollUntil(Predicate done, const char* what, const std::function<std::string()>& state = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      if (state) std::fprintf(stderr, "cloud path bench: %s\n", state().c_str());
      Fail(what);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The whole path: entries of 492 payload bytes (512-byte Event messages) injected into the kernel's
// cloud queue, read into the message store, sent by the component's processing loop and acknowledged
// by the cloud. The flow is measured in its steady state: an iteration injects its batch and then waits
// for the acknowledgements of the batch before it, so the path never runs dry between iterations (a
// drain after every batch would time the filling and emptying of the pipeline, not its throughput).
// Only events the cloud has acknowledged when the timing stops are counted; afterwards every event
// must be acknowledged and the store empty.
void BM_TelemetryKernelToCloudWithAcks(benchmark::State& state) {
  SimulatedKernel kernel;
  auto cloud = StartCloud(TestCloud::Script::Acks::all);
  Communications::CloudSessionStreamTask::setTrustAnchorsFile(Pki("ca.pem"));
  ConfigurationManager::LoadedConfig loaded;
  ConfigurationManager::RootRecord root;
  ConfigurationManager::ConfigurableEntry entry;
  if (loaded.Load(ConfigurationManager::EmbeddedConfigZero()) != STATUS_SUCCESS ||
      loaded.Reader().ReadRoot(&root) != STATUS_SUCCESS ||
      loaded.Reader().ReadSingleton(root, 0, &entry) != STATUS_SUCCESS) {
    Fail("embedded configuration");
  }
  const std::uint16_t port = cloud->port();
  std::memcpy(const_cast<std::uint8_t*>(entry.record) + 22, &port, sizeof port);
  auto component = Communications::CloudCommunication::initWithContext(nullptr);
  {
    const ConfigurationManager::ConfigReader reader = loaded.Reader();
    const ConfigurationManager::ApplyingConfigurationScope applying(reader);
    component->updateConfig(entry.record, entry.recordSize);
  }
  if (!component->start()) Fail("start");
  PollUntil([&] { return component->context()->state.load() == Communications::CloudContext::State::connected; },
            "no connection");

  constexpr std::uint64_t kBatch = 4096;
  // The store keeps an event until the component has read its acknowledgement, which may be well after
  // the cloud sent it: a batch is injected only while the store has room for it and what the kernel's
  // queue still holds, so the store never refuses one (a refused event is never acknowledged).
  const auto storeHasRoom = [&] {
    return component->messageStore()->size() + static_cast<std::int64_t>(2 * kBatch) <=
           component->messageStore()->maxCapacity();
  };
  const std::vector<std::uint8_t> payload(kMessageSize - CloudProtoEvent::kFixedSize, 0x5A);
  const std::uint64_t acknowledgedBefore = cloud->counters().acksSent;
  std::uint64_t injected = 0;
  const auto describe = [&] {
    const TestCloud::Counters counters = cloud->counters();
    return "injected " + std::to_string(injected) + ", cloud got " + std::to_string(counters.events) + " events and " +
           std::to_string(counters.connections) + " connections, acknowledged " +
           std::to_string(counters.acksSent - acknowledgedBefore) + "; store holds " +
           std::to_string(component->messageStore()->size()) + ", refused " +
           std::to_string(component->messageStore()->refusedCount()) + "\n" + component->informationAndStatistics();
  };
  for (auto _ : state) {
    PollUntil(storeHasRoom, "no room in the store", describe);
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      // The kernel's queue holds about 500 entries: while it is full, let the reader drain it.
      while (kernel.agent->InjectCloudEvent(0x10800175, payload) != kIOReturnSuccess) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    injected += kBatch;
    PollUntil([&] { return cloud->counters().acksSent - acknowledgedBefore >= injected - kBatch; },
              "acknowledgements missing", describe);
  }
  // Timing has stopped with the loop.
  const auto counted = static_cast<std::int64_t>(cloud->counters().acksSent - acknowledgedBefore);
  PollUntil([&] { return cloud->counters().acksSent - acknowledgedBefore >= injected; }, "acknowledgements missing",
            describe);
  PollUntil([&] { return component->messageStore()->size() == 0; }, "store not drained", describe);
  if (component->messageStore()->refusedCount() != 0) Fail("the store refused events");
  state.SetItemsProcessed(counted);
  state.SetBytesProcessed(counted * static_cast<std::int64_t>(kMessageSize));
  component->stop();
  component.reset();
  Communications::CloudCommunication::clearShared();
  Communications::CloudSessionStreamTask::setTrustAnchorsFile("");
}
BENCHMARK(BM_TelemetryKernelToCloudWithAcks)->UseRealTime();

// Baseline: the same bytes with blocking SSL_write on one connection.
void BM_RawOpenSslWrites(benchmark::State& state) {
  auto cloud = StartCloud();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, Pki("ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(cloud->port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) Fail("handshake");
  const Bytes connect = CloudProtoConnectV2{}.allNetworkData();
  std::uint8_t reply[CloudProtoEstablished::kSize];
  std::size_t got = 0;
  if (SSL_write(ssl, connect.data(), static_cast<int>(connect.size())) <= 0 ||
      SSL_read_ex(ssl, reply, sizeof reply, &got) != 1) {
    Fail("connect exchange");
  }
  CloudProtoEvent event = Event512();
  for (auto _ : state) {
    ++event.txID;
    const Bytes bytes = event.allNetworkData();
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) Fail("write");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageSize));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_RawOpenSslWrites)->UseRealTime();

}  // namespace
