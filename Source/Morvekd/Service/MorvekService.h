#pragma once
// The object every accepted connection exports: the statistics of the cloud communication component and
// of the bus bridge, joined by one line feed. No state of its own.

#include <functional>
#include <string>
#include <string_view>

#include "Platform/Xpc/Xpc.h"
#include "Source/Morvekd/Service/MorvekServiceProtocol.h"

namespace Morvekd {

class MorvekService : public MorvekServiceProtocol, public Platform::Xpc::ExportedObject {
 public:
  static constexpr std::string_view kNoCloudCommunication = "Failed to get cloud communication service";
  static constexpr std::string_view kNoBusBridge = "Failed to get bus bridge service";

  void statisticsWithReply(const std::function<void(std::string)>& reply) override;
  // The connection's calls: only statisticsWithReply:.
  bool Call(std::string_view selector, const std::function<void(std::string)>& reply) override;
};

}  // namespace Morvekd
