// Packet-filter rule records from outside: filter rules (from the device) and product rules (from the
// kernel extension) through both conversions and the rule helpers, the simulator's device requests,
// and the firewall actor's rule comparison and rule events.
//
// Input: one mode byte, then the record bytes (shorter records are padded with zeros).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/KernelSim/PfService.h"
#include "Source/Actors/Firewall/FirewallActor.h"
#include "Source/Actors/Firewall/Pf/PfConvert.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace {

namespace Records = Platform::PfDevice;

template <typename T>
T RecordFrom(std::span<const std::uint8_t> bytes) {
  T record{};
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return record;
}

void FilterRule(std::span<const std::uint8_t> bytes) {
  const auto rule = RecordFrom<Records::pf_rule>(bytes);
  _NPM_RULE npm;
  Pf::PfToNpmRule(&rule, &npm);
  if (npm.size != sizeof npm || npm.flags != kNpmFlagsFromFilter || npm.localPrefix > 128 || npm.remotePrefix > 128) {
    std::abort();
  }
  Records::pfioc_rule request{};
  Pf::NpmToPfRule(&npm, &request);
  (void)NetworkPolicy::ValidateRule(&npm);
  if (!NetworkPolicy::IsRuleEqual(&npm, &npm)) std::abort();
}

void ProductRule(std::span<const std::uint8_t> bytes) {
  const auto npm = RecordFrom<_NPM_RULE>(bytes);
  (void)NetworkPolicy::ValidateRule(&npm);
  (void)NetworkPolicy::IsRuleEqualDirectionIgnored(&npm, &npm);
  Records::pfioc_rule request{};
  Pf::NpmToPfRule(&npm, &request);
  if (Pf::MaskToCidr(request.rule.src.mask) > 128 || Pf::MaskToCidr(request.rule.dst.mask) > 128) std::abort();
  _NPM_RULE back;
  Pf::PfToNpmRule(&request.rule, &back);
}

void DeviceRequest(std::span<const std::uint8_t> bytes) {
  static const unsigned long kRequests[] = {
      Records::DIOCGETRULES, Records::DIOCGETRULE,  Records::DIOCADDRULE,   Records::DIOCXBEGIN,
      Records::DIOCXCOMMIT,  Records::DIOCXROLLBACK, Records::DIOCBEGINADDRS, Records::DIOCSTARTREF,
      Records::DIOCSTOPREF,  Records::DIOCGETSTATUS, Records::DIOCCLRSTATES, 0};
  static Platform::KernelSim::PfService service;
  if (bytes.empty()) return;
  const unsigned long request = kRequests[bytes[0] % std::size(kRequests)];
  std::vector<std::uint8_t> out;
  const int error = service.Handle(request, bytes.subspan(1), out);
  if (error != 0 && !out.empty()) std::abort();
}

void ActorRule(std::span<const std::uint8_t> bytes) {
  static EventsTest::ManifestBus bus;
  static Actors::FirewallActor actor(bus.GetConfigurationContext());
  const auto rule = RecordFrom<Records::pf_rule>(bytes);
  if (!Actors::FirewallActor::IsRuleEqual(rule, rule)) std::abort();
  IEvent* event = nullptr;
  if (NT_SUCCESS(actor.BuildRuleEvent(&bus, nullptr, rule, bytes.size() % 2 == 0, &event))) {
    if (event == nullptr) std::abort();
    event->Release();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    QVMLogging::setLoggingLevel(0);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FilterRule(bytes);
      break;
    case 1:
      ProductRule(bytes);
      break;
    case 2:
      DeviceRequest(bytes);
      break;
    default:
      ActorRule(bytes);
      break;
  }
  return 0;
}
