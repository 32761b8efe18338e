#include "Source/Engine/SituationalModel/Uid.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Source/Core/Component/ActivatableClass.h"

namespace SituationalModel {
namespace {

std::atomic<MacPolicyCall> gPolicyCall{&PlatformMacPolicyCall};

template <typename T>
void Put(std::uint8_t* block, std::size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

}  // namespace

int PlatformMacPolicyCall(const char*, int, void*) {
  errno = ENOSYS;
  return -1;
}

void Uid::UsePolicyCall(MacPolicyCall call) { gPolicyCall.store(call != nullptr ? call : &PlatformMacPolicyCall); }

NTSTATUS Uid::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<Uid, kActivationSingleton>::CreateInstance(context, out);
}

NTSTATUS Uid::GetUidForId(std::uint16_t idKind, _QV_EVENT_TYPE type, std::uint64_t contextValue, std::uint64_t* uid) {
  if (uid == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint8_t block[24] = {};
  Put(block, 0, idKind);
  Put(block, 4, type);
  Put(block, 8, contextValue);
  if (gPolicyCall.load()(kMacPolicyName, kCommandIdToUid, block) != 0) return STATUS_UNSUCCESSFUL;
  std::memcpy(uid, block + 16, sizeof *uid);
  return STATUS_SUCCESS;
}

NTSTATUS Uid::GetIdForUid(std::uint16_t idKind, std::uint64_t uid, _ID_STATE* state) {
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint8_t block[40] = {};
  Put(block, 0, idKind);
  Put(block, 8, uid);
  if (gPolicyCall.load()(kMacPolicyName, kCommandUidToIdState, block) != 0) return STATUS_UNSUCCESSFUL;
  std::memcpy(state->Bytes, block + 16, sizeof state->Bytes);
  return STATUS_SUCCESS;
}

}  // namespace SituationalModel
