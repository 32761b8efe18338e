#pragma once
// SituationalModel::Uid (class 0x800003FD, a process singleton): the situational model's unique ids,
// kept by the sensor's kernel component and asked through its MAC policy "qv_mac_policy". No such
// kernel component exists on this platform, so the policy call fails and both look-ups answer
// STATUS_UNSUCCESSFUL, which the event builder takes as "no unique id" (0).

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/IUidState.h"

namespace SituationalModel {

// The policy call: `command` with its argument block; 0 on success. Tests replace it.
using MacPolicyCall = int (*)(const char* policy, int command, void* argument);
// This platform's: there is no kernel policy to call, so it fails (ENOSYS).
int PlatformMacPolicyCall(const char* policy, int command, void* argument);

inline constexpr const char* kMacPolicyName = "qv_mac_policy";
inline constexpr int kCommandIdToUid = 1;
inline constexpr int kCommandUidToIdState = 2;

class Uid : public QVComponent<IUidState> {
 public:
  explicit Uid(void* context) : QVComponent(context) {}

  // Command 1 with {u16 kind at 0, u32 type at 4, u64 context at 8, u64 at 16 filled in}.
  NTSTATUS GetUidForId(std::uint16_t idKind, _QV_EVENT_TYPE type, std::uint64_t contextValue,
                       std::uint64_t* uid) override;
  // Command 2 with {u16 kind at 0, u64 uid at 8, 24 bytes at 16 filled in}.
  NTSTATUS GetIdForUid(std::uint16_t idKind, std::uint64_t uid, _ID_STATE* state) override;
  // Not supported: STATUS_NOT_IMPLEMENTED.
  NTSTATUS PropagateUid(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t, std::uint64_t*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS AcceptUid(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t*) override {
    return STATUS_NOT_IMPLEMENTED;
  }

  // The class-table factory (process singleton).
  static NTSTATUS CreateInstance(void* context, IComponent** out);
  // The policy call the next look-ups use; for tests.
  static void UsePolicyCall(MacPolicyCall call);
};

}  // namespace SituationalModel
