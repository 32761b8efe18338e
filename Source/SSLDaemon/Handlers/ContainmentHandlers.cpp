// SetContainmentRules and GetContainmentRules: the network containment rules of the product's
// packet-filter anchor, replaced and read through the packet-filter library.

#include <cstring>
#include <new>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Source/Actors/Firewall/Pf/PfRules.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/RequestFields.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"

namespace {

constexpr std::size_t kRulesReplyFixed = 17;  // header, count and one pad byte

}  // namespace

void SetContainmentRules(std::int64_t token, const _USERPROTO_COMMON* request) {
  const UserProto::RequestView view = QvdRequest::View(request);
  const auto count = view.Word(12);
  const auto records = count ? view.Records(16, *count, UserProto::kContainmentRuleSize) : std::nullopt;
  if (!records) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  QVM_LOG_DEBUG("Setting rules to PF count=%d", *count);
  // The records sit at offset 16 of a byte buffer: copied so the library gets aligned records.
  std::vector<_NPM_RULE> rules(*count);
  if (!records->empty()) std::memcpy(rules.data(), records->data(), records->size());
  const NTSTATUS status = Pf::SetRules(*count, rules.data());
  if (status != STATUS_SUCCESS) QVM_LOG_ERROR("Failed to set PF rules: %w", status);
  SendResponse(token, status, request);
}

void GetContainmentRules(std::int64_t token, const _USERPROTO_COMMON* request) {
  std::uint32_t count = 0;
  void* rules = nullptr;
  const NTSTATUS status = Pf::GetRules(&count, &rules, Pf::kPfRequestQvAnchor);
  if (status != STATUS_SUCCESS) {
    QVM_LOG_ERROR("Failed to containment rules from PF: %w", status);
    SendResponse(token, status, request);
    return;
  }
  QVM_LOG_DEBUG("Got rules from PF count=%d", count);
  const std::size_t recordBytes = static_cast<std::size_t>(count) * UserProto::kContainmentRuleSize;
  std::vector<std::uint8_t> reply;
  try {
    reply.assign(recordBytes + kRulesReplyFixed, 0);
  } catch (const std::bad_alloc&) {
    Pf::FreeRules(rules);
    SendResponse(token, UserProto::kStatusInsufficientResources, request);
    return;
  }
  QvdRequest::PutReplyHeader(reply, UserProto::kGetContainmentRulesResponse, *request);
  QvdRequest::Put32(reply, 12, count);
  if (recordBytes != 0) std::memcpy(reply.data() + 16, rules, recordBytes);
  if (Upcall(token, reply.data(), reply.size()) != kUpcallSent) {
    QVM_LOG_ERROR("Write error responding to GetContainmentRules request");
    SendResponse(token, UserProto::kStatusUnsuccessful, request);
  }
  Pf::FreeRules(rules);
}
