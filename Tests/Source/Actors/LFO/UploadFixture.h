#pragma once
// The upload tests' loopback file server, communications configuration and files: a request for a file
// of the test's own, an attempt run to its result, and the SHA-256 the server must have seen.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/LFO/Upload/LFOUploadManager.h"
#include "Source/Actors/LFO/Upload/LFOUploadTask.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tools/LfoServer/LfoServer.h"

namespace UploadTest {

using namespace LFO;
using LfoServer::Script;

inline constexpr UuidBytes kCloudRequestID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Pseudo-random bytes (no run a digest could miss).
inline Bytes Content(std::size_t size, std::uint8_t seed = 0) {
  Bytes content(size);
  std::uint32_t x = 0x9E3779B9u + seed;
  for (auto& byte : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return content;
}

// What get's check found at `path` (a regular file, its last component not followed), as the upload of
// a get-flagged request must know it; none when there is no such file.
inline std::optional<CheckedFile> CheckedAsGetWould(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return CheckedFile{.device = static_cast<std::uint64_t>(info.st_dev),
                     .inode = static_cast<std::uint64_t>(info.st_ino)};
}

// The upload request of the remote-response actor's file get for `path`: flags 8, attempt 1, the
// tests' cloud request id; what get checked at `path` is kept for it, as get does.
inline std::shared_ptr<QVEventLfoUploadDataMacV1> FileGetEvent(const std::string& path) {
  if (const auto checked = CheckedAsGetWould(path)) RememberCheckedFile(kCloudRequestID, path, *checked);
  auto universal = std::make_shared<QVUniversalFields>();
  universal->setCloudRequestId(kCloudRequestID);
  auto request = QVEventLfoUploadDataMacV1::initWithLfoUploadFlags({
      .lfoUploadFlags = QVUInt32Number::numberWithValue(8),
      .targetFileName = path,
      .attemptNumber = QVUInt16Number::numberWithValue(1),
      .uploadId = nullptr,
      .symmetricKey = std::nullopt,
      .initializationVector = std::nullopt,
      .sHA256HashData = std::nullopt,
      .universalFields = universal,
  });
  EXPECT_NE(request, nullptr);
  return request;
}

inline SHA256Hash Sha(const Bytes& content) {
  SHA256Hash hash;
  ::SHA256(content.data(), content.size(), hash.hash.data());
  return hash;
}

class UploadFixture : public CloudTesting::CloudFixture {
 protected:
  void StartServer(Script script = {}) {
    if (server_) server_->Stop();
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), std::move(script), error);
    ASSERT_NE(server_, nullptr) << error;
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port());
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
    CloudTesting::CloudFixture::TearDown();
  }

  // Writes `content` to a file of the test's folder; its path.
  std::string WriteFile(const Bytes& content, const std::string& name = "upload.bin") {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  LFOUploadRequest Request(const std::string& path, std::uint16_t attempt = 1, std::uint32_t flags = 8) const {
    LFOUploadRequest request;
    request.context.config = record_->Configuration();
    request.context.customerID.fill(0xC1);
    request.context.agentID.fill(0xA9);
    request.cloudRequestID = kCloudRequestID;
    request.flags.rawValue = flags;
    request.filename = path;
    request.attemptNumber = attempt;
    if (request.mustBeChecked()) request.checkedFile = CheckedAsGetWould(path);
    return request;
  }

  // A stream for one attempt, with the test's time-out.
  std::shared_ptr<LFOSessionStreamTask> Stream(std::shared_ptr<const QVCommsConfiguration> config) const {
    auto stream = LFOSessionStreamTask::init(std::move(config));
    if (stream) stream->setTimeout(timeout_);
    return stream;
  }
  LFOUploadManager::StreamFactory Streams() const {
    return [timeout = timeout_](std::shared_ptr<const QVCommsConfiguration> config) {
      auto stream = LFOSessionStreamTask::init(std::move(config));
      if (stream) stream->setTimeout(timeout);
      return stream;
    };
  }

  // Runs one attempt of `request` to its result (bounded), checking the handler is called once.
  std::optional<LFOUploadResult> Attempt(const LFOUploadRequest& request) {
    auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
    auto task = LFOUploadTask::make(
        request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config));
    task->resume();
    task.reset();
    auto result = done->Await(std::chrono::seconds(60));
    EXPECT_TRUE(result.has_value()) << "the attempt never ended";
    EXPECT_EQ(done->ExtraCalls(), 0) << "the completion handler was called more than once";
    return result;
  }

  double timeout_ = 10;
  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::filesystem::path dir_ = [] {
    char pattern[] = "/tmp/lfo-uploadXXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
};

template <class T>
const T* As(const std::optional<LFOUploadResult>& result) {
  return result ? std::get_if<T>(&*result) : nullptr;
}

inline std::optional<LFOUploadExtendedStatus> FailedStatus(const std::optional<LFOUploadResult>& result) {
  const auto* failed = As<Failed>(result);
  return failed ? std::make_optional(failed->extendedStatus) : std::nullopt;
}

}  // namespace UploadTest
