// The update actor on the bus of the embedded configuration "Zero", created from its class row: a
// manifest-downloaded event from the kernel reaches it through the bus bridge, and the download
// request it throws reaches the large-file download actor (a recorder here), as "Zero"'s routes say.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Source/Core/Files/QvPaths.h"
#include "Source/Engine/Update/UpdateActor.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"
#include "Tests/Source/Engine/Update/ManifestBuilder.h"

namespace {

constexpr std::uint32_t kManifestDownloadComplete = 0x100000B8;

class UpdateOnZero : public BridgeTest::BridgeCore {
 protected:
  void SetUp() override {
    realClasses_ = {ClassIds::kUpdateActor};
    BridgeCore::SetUp();
  }
};

TEST_F(UpdateOnZero, AManifestFromTheKernelBecomesADownloadRequestForTheDownloadActor) {
  // A synthetic event of sequence 1 names its file "event 1 field 15" and carries a positive status.
  Actors::Update::Testing::RecordSpec record;
  record.target = "Qv_42.pkgenc";
  const auto manifest = Actors::Update::Testing::BuildManifest(2, {record});
  std::filesystem::create_directories(QvBaseDirectory());
  const std::string path = QvBaseDirectory() + "event 1 field 15";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(manifest.data()), static_cast<std::streamsize>(manifest.size()));
  StartCore();
  peer_->Collect();

  ASSERT_EQ(peer_->Inject(BridgeTest::Event(kManifestDownloadComplete, 1)), kIOReturnSuccess);
  const auto requests = record_.WaitFor(Actors::UpdateActor::kLfoDownloadType, 1);
  ASSERT_EQ(requests.size(), 1u);
  const auto typed = Typed(requests[0]);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->eventClass().name, std::string_view("QVEventLFODownloadMacV1"));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the manifest was read and consumed";
  StopTheBus();
}

}  // namespace
