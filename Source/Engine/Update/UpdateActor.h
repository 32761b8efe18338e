#pragma once
// Actors::UpdateActor (class 0x04000426): reads a downloaded update manifest, asks the large-file
// download for every file it marks (one LFODownloadMacV1 event each), and once every file has arrived
// hands them to the manifest's processor, which installs the sensor package (off the bus thread).

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Engine/Update/DownloadState.h"
#include "Source/Engine/Update/UpdateRunner.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace Actors {

class UpdateActor : public QVComponent<IEventReceiver> {
 public:
  static constexpr std::uint16_t kManifestDownloadCompleteBaseId = 184;
  static constexpr _QV_EVENT_TYPE kLfoDownloadType = 0x108000AD;  // LFODownloadMacV1

  static constexpr std::uint16_t kStatusField = 4;
  static constexpr std::uint16_t kTargetFileNameField = 15;
  static constexpr std::uint16_t kIdField = 47;
  static constexpr std::uint16_t kDownloadServerField = 57;
  static constexpr std::uint16_t kDownloadPortField = 58;
  static constexpr std::uint16_t kDownloadPathField = 59;
  static constexpr std::uint16_t kCompletionEventIdField = 64;
  static constexpr std::uint16_t kSymmetricKeyField = 68;
  static constexpr std::uint16_t kInitializationVectorField = 69;
  static constexpr std::uint16_t kEncryptedSha256Field = 70;
  static constexpr std::uint16_t kPlaintextSha256Field = 71;

  explicit UpdateActor(void* context) : QVComponent(context) {}
  // The bus releases its components when it stops: an update in progress is not waited for, and
  // starts no further attempt.
  ~UpdateActor() override { runner_->Stop(); }

  NTSTATUS Initialize();

  // A manifest-downloaded event (base id 184, any version) runs the manifest step; any other event is
  // taken as a possible completion of a requested download.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  static NTSTATUS CreateInstance(void* context, IComponent** out);

  // Runs the finished sensor updates, off the bus thread.
  const std::shared_ptr<Update::UpdateRunner>& updateRunner() const { return runner_; }

 private:
  NTSTATUS ManifestStep(IEventBus* bus, IEvent* event);
  NTSTATUS CompletionStep(IEvent* event);
  NTSTATUS ThrowRequest(IEventBus* bus, std::span<const std::uint8_t> manifest, std::size_t record,
                        std::uint32_t cookie);

  std::atomic<bool> active_{false};
  Update::ManifestProcessorState sensorUpdate_{0};  // processor 0: sensor packages
  std::shared_ptr<Update::UpdateRunner> runner_ = std::make_shared<Update::UpdateRunner>();
};

}  // namespace Actors
