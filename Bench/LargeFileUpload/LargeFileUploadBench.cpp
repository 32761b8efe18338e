// A large file (1 GiB of real data by default; QV_LFO_BENCH_MIB sets the size) sent as one put payload
// through the large-file stream to the loopback file server, with its SHA-256 and CRC-32 digests, and
// as a whole upload attempt (connect, the file hashed for the request, the payload sent with its CRC-32
// and checked against that hash as it goes), against plain blocking OpenSSL writes of the same bytes to
// the same server and `sha256sum` of the same file, in the same run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include <openssl/ssl.h>

#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Digests/ChunkedFileReader.h"
#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"
#include "Source/Actors/LFO/Upload/LFOUploadTask.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using namespace LFO;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "large-file bench: %s\n", what.c_str());
  std::abort();
}

std::string PkiDir() { return std::string(QV_SOURCE_DIR) + "/Tests/Fixtures/Pki"; }

std::uint64_t FileSize() {
  const char* mib = std::getenv("QV_LFO_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// The file, written once per run with pseudo-random bytes (nothing sparse or compressible).
const std::string& BenchFile() {
  static const std::string path = [] {
    std::string name = "/tmp/qv-lfo-bench-" + std::to_string(getpid()) + ".bin";
    std::ofstream out(name, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < FileSize(); written += block.size() * 8) {
      for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    std::atexit([] { std::remove(("/tmp/qv-lfo-bench-" + std::to_string(getpid()) + ".bin").c_str()); });
    return name;
  }();
  return path;
}

std::unique_ptr<LfoServer::Server> StartServer() {
  LfoServer::Script script;
  script.recordSha256 = false;
  script.connectionLimit = std::chrono::minutes(10);
  std::string error;
  auto server = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(PkiDir()), script, error);
  if (!server) Fail(error);
  return server;
}

// The communications record of the embedded configuration pointed at `port` (host "localhost", the
// test leaf pinned), as the daemon would have it.
std::shared_ptr<QVCommsConfiguration> Configuration(std::uint16_t port) {
  using namespace ConfigurationManager;
  static LoadedConfig loaded;
  static bool ready = NT_SUCCESS(loaded.Load(EmbeddedConfigZero()));
  if (!ready) Fail("embedded configuration");
  RootRecord root;
  ConfigurableEntry entry;
  if (!NT_SUCCESS(loaded.Reader().ReadRoot(&root)) || !NT_SUCCESS(loaded.Reader().ReadSingleton(root, 0, &entry))) {
    Fail("communication record");
  }
  std::memcpy(const_cast<std::uint8_t*>(entry.record) + 22, &port, sizeof port);
  return QVCommsConfiguration::initWithConfiguration(loaded.Reader(), entry);
}

void Upload(benchmark::State& state, LFOChecksumType type) {
  const std::string& file = BenchFile();
  auto server = StartServer();
  const auto reader = ChunkedFileReader::make(file, 0x10000);
  if (!reader) Fail("reader");
  for (auto _ : state) {
    auto stream = LFOSessionStreamTask::init(Configuration(server->port()));
    if (!stream) Fail("stream");
    stream->start();
    auto payload = LFOPutPayload::init(1, 1, 0, type, static_cast<std::uint32_t>(reader->count()),
                                       [reader] { return reader->makeSequence(); });
    if (!payload) Fail("payload");
    std::promise<bool> sent;
    stream->send(std::make_shared<LFOPutPayload>(std::move(*payload)),
                 [&](std::optional<LFOSendError> error) { sent.set_value(!error); });
    if (!sent.get_future().get()) Fail("send");
    std::promise<bool> answered;
    stream->receive([&](LFOReceiveResult result) {
      answered.set_value(result && (*result)->As<LFOPutPayloadResponse>() != nullptr &&
                         (*result)->As<LFOPutPayloadResponse>()->reason == 0);
    });
    if (!answered.get_future().get()) Fail("the server refused the payload");
    stream->invalidate();
  }
  state.SetBytesProcessed(state.iterations() * reader->count());
}

void BM_UploadSha256(benchmark::State& state) { Upload(state, LFOChecksumType::sha256); }

// One whole upload attempt of the file, as the upload manager runs it.
void BM_UploadAttempt(benchmark::State& state) {
  auto server = StartServer();
  LFOUploadRequest request;
  request.context.config = Configuration(server->port());
  request.filename = BenchFile();
  request.attemptNumber = 1;
  for (auto _ : state) {
    std::promise<bool> done;
    LFOUploadTask::make(
        request, [&](LFOUploadResult result) { done.set_value(std::holds_alternative<Complete>(result)); },
        LFOSessionStreamTask::init(request.context.config))
        ->resume();
    if (!done.get_future().get()) Fail("the upload attempt did not complete");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileSize()));
}
void BM_UploadCrc32(benchmark::State& state) { Upload(state, LFOChecksumType::crc32); }

// Baseline: the same bytes read from the file and written with blocking SSL_write, as one payload
// message without a digest, to the same server.
void BM_RawTlsWrites(benchmark::State& state) {
  const std::string& file = BenchFile();
  auto server = StartServer();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server->port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) Fail("handshake");
    const std::uint64_t size = FileSize();
    auto header = LFOPutPayload::init(1, 1, 0, LFOChecksumType::none, static_cast<std::uint32_t>(size), nullptr);
    std::uint8_t fixed[LFOPutPayload::kFixedSize];
    header->WriteFixed(fixed);
    if (SSL_write(ssl, fixed, sizeof fixed) != sizeof fixed) Fail("write");
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> chunk(0x10000);
    for (;;) {
      const ssize_t got = read(in, chunk.data(), chunk.size());
      if (got <= 0) break;
      if (SSL_write(ssl, chunk.data(), static_cast<int>(got)) != got) Fail("write");
    }
    close(in);
    std::uint8_t reply[16];
    std::size_t replied = 0;
    if (SSL_read_ex(ssl, reply, sizeof reply, &replied) != 1) Fail("reply");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileSize()));
}

// Baseline: sha256sum of the same file.
void BM_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum " + BenchFile() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) Fail("sha256sum");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileSize()));
}

// The containment exemption of each stream goes to a simulated kernel under a temporary root.
struct Kernel {
  Kernel() {
    char pattern[] = "/tmp/qv-lfo-bench-rootXXXXXX";
    root = mkdtemp(pattern);
    Platform::SetRootPrefix(root);
    simulator = Platform::KernelSim::Simulator::Start();
    if (!simulator || !simulator->Publish(Platform::KernelSim::MorvekAgent::kServiceName, agent)) Fail("simulator");
  }
  std::string root;
  std::shared_ptr<Platform::KernelSim::MorvekAgent> agent = std::make_shared<Platform::KernelSim::MorvekAgent>();
  std::unique_ptr<Platform::KernelSim::Simulator> simulator;
};

void Setup(const benchmark::State&) {
  static Kernel kernel;
  (void)BenchFile();
}

BENCHMARK(BM_Sha256sum)->Setup(Setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawTlsWrites)->Setup(Setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadSha256)->Setup(Setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadCrc32)->Setup(Setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadAttempt)->Setup(Setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
