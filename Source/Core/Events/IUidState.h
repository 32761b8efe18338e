#pragma once
// SituationalModel::IUidState (interface 2000): maps event identities to the unique ids the sensor's
// kernel component keeps. The event builder asks it for the unique id of every hook event it builds;
// the situational model's Uid component implements it.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/Interfaces.h"

using _QV_EVENT_TYPE = std::uint32_t;

namespace SituationalModel {

// What the kernel component returns for a unique id; its meaning is the kernel component's.
struct _ID_STATE {
  std::uint8_t Bytes[24];
};

// The id kind the event builder asks with.
inline constexpr std::uint16_t kHookIdKind = 2;

struct IUidState : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kUidState;
  virtual NTSTATUS GetUidForId(std::uint16_t idKind, _QV_EVENT_TYPE type, std::uint64_t contextValue,
                               std::uint64_t* uid) = 0;
  virtual NTSTATUS GetIdForUid(std::uint16_t idKind, std::uint64_t uid, _ID_STATE* state) = 0;
  virtual NTSTATUS PropagateUid(std::uint16_t idKind, _QV_EVENT_TYPE type, std::uint64_t first, std::uint64_t second,
                                std::uint64_t* uid) = 0;
  virtual NTSTATUS AcceptUid(std::uint16_t idKind, _QV_EVENT_TYPE type, std::uint64_t value, std::uint64_t* uid) = 0;
};

}  // namespace SituationalModel
