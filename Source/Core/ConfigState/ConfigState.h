#pragma once
// ConfigState::ConfigState (class 1053): a bus receiver that gathers the sensor's configuration state
// (configuration build, channel versions, system tags, uninstall-token seed) into one text, hashes it,
// and throws a ConfigStateUpdate event whenever the hash changes after the first configuration-loaded
// event.
//
// State table: 4 rows of entries indexed 0 to 999; row 0 the configuration build (index 0), row 1 the
// channel versions (index = channel id), row 2 the system tags (index 0), row 3 the uninstall-token seed
// (index 0). State text: "%x,%x,%s|" (row, index, text) for every present entry, rows in order and
// entries by index. State hash: MurmurHash3 x86_32, seed 0, over the text in UTF-16LE.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/ConfigurationLoaded.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace ConfigState {

inline constexpr _QV_EVENT_TYPE kConfigurationLoadedType = Events::ConfigurationLoaded::kEventType;
inline constexpr _QV_EVENT_TYPE kChannelVersionRequiredType = 0x108001D1;
inline constexpr _QV_EVENT_TYPE kCurrentSystemTagsType = 0x10800208;
inline constexpr _QV_EVENT_TYPE kCurrentUninstallTokenInfoType = 0x10800457;
inline constexpr _QV_EVENT_TYPE kConfigStateUpdateType = 0x108002B1;

inline constexpr std::uint16_t kConfigBuildField = 503;
inline constexpr std::uint16_t kChannelIdField = 352;
inline constexpr std::uint16_t kChannelVersionField = 353;
inline constexpr std::uint16_t kTagsField = 337;
inline constexpr std::uint16_t kUninstallTokenSeedIdField = 1551;
inline constexpr std::uint16_t kConfigStateHashField = 667;
inline constexpr std::uint16_t kConfigStateDataField = 668;

inline constexpr std::uint32_t kRowCount = 4;
inline constexpr std::uint32_t kMaxIndex = 999;
enum Row : std::uint32_t { kConfigBuildRow = 0, kChannelVersionRow = 1, kSystemTagsRow = 2, kUninstallTokenRow = 3 };

class ConfigState : public QVComponent<IEventReceiver> {
 public:
  explicit ConfigState(void* context);
  ~ConfigState() override;

  // Empties the table.
  NTSTATUS Initialize();

  // Updates the table from the four input events, then reports the state; other events are ignored.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // Stores `text` at (row, index), replacing what was there. On success the entry owns the text's
  // buffer (pool memory) and `text` is cleared; on failure the caller keeps it. STATUS_INVALID_PARAMETER
  // for a row above 3, an index above 999 or a null text; STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS UpdateConfigState(std::uint32_t row, std::uint32_t index, STRING* text);

  // Builds the state text and its hash; when the hash changed and a configuration-loaded event has been
  // seen, throws a ConfigStateUpdate event on `bus`. A text that holds '|' in any entry, or that has no
  // counted UTF-16 form, leaves the hash and the cloud alone; so does an update that cannot be built,
  // so that the next call reports the state.
  void UpdateCloud(IEventBus* bus);

  // The state text as it stands; nullopt when an entry holds '|'.
  std::optional<std::string> StateText();
  std::uint32_t StateHash() const { return hash_.load(std::memory_order_acquire); }

  // The class-table factory (activation 4: construct, then Initialize).
  static NTSTATUS CreateInstance(void* context, IComponent** out);

 private:
  void FreeEntries();
  void StoreHex(std::uint32_t row, std::uint32_t index, std::uint32_t value);
  void StoreConfigBuild(IEvent* event);
  void StoreSystemTags(IEvent* event);

  std::shared_mutex lock_;
  // One report at a time, from building the text to the throw, so reports leave in the order of the
  // states they describe and the last one is never older than the table.
  std::recursive_mutex reportLock_;      // recursive: a synchronous throw may come back here
  std::vector<STRING> rows_[kRowCount];  // a null Buffer is an empty slot
  std::atomic<std::uint32_t> hash_{0};
  std::atomic<bool> configurationLoaded_{false};
};

}  // namespace ConfigState
