#pragma once
// The unified log's per-subsystem preferences file: which level each category is enabled and
// persisted at. A program loads its subsystem's profile at start-up, sets the level of the default
// category and writes the file back before it adds its unified-log sink.

#include "CoreUtils/QVMPlist.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* QVMOSLogConfigurationProfileDirectory = "/Library/Preferences/Logging/Subsystems";
inline constexpr const char* QVMOSLogConfigurationCategoryDefault = "DEFAULT-OPTIONS";
inline constexpr const char* QVMOSLogConfigurationKeyLevel = "Level";
inline constexpr const char* QVMOSLogConfigurationKeyEnable = "Enable";
inline constexpr const char* QVMOSLogConfigurationKeyPersist = "Persist";
inline constexpr const char* QVMOSLogConfigurationValueInherit = "Inherit";
inline constexpr const char* QVMOSLogConfigurationValueDefault = "Default";
inline constexpr const char* QVMOSLogConfigurationValueInfo = "Info";
inline constexpr const char* QVMOSLogConfigurationValueDebug = "Debug";

// A category's (enable, persist) pair of levels: 0 Inherit, 1 Default, 2 Info, 3 Debug.
class QVMOSLogLevel {
 public:
  QVMOSLogLevel() = default;
  static QVMOSLogLevel initWithEnable(std::uint64_t enable, std::uint64_t persist) {
    QVMOSLogLevel level;
    level.enable_ = enable;
    level.persist_ = persist;
    return level;
  }

  std::uint64_t enable() const { return enable_; }
  std::uint64_t persist() const { return persist_; }

  static std::string stringRepresentationForLevelValue(std::uint64_t value);
  static std::uint64_t levelValueFromStringRepresentation(const std::optional<std::string>& text);
  // From one category entry of a profile: a level when it holds a "Level" dictionary.
  static std::optional<QVMOSLogLevel> logLevelFromDictionary(plist_t entry);
  QVMPlistNode dictionaryRepresentation() const;
  std::string description() const;

  bool operator==(const QVMOSLogLevel&) const = default;

 private:
  std::uint64_t enable_ = 0;
  std::uint64_t persist_ = 0;
};

struct QVMOSLogProfileError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

class QVMOSLogConfigProfile {
  struct Key {};

 public:
  using CategoryLevels = std::map<std::string, QVMOSLogLevel>;

  QVMOSLogConfigProfile(Key, std::string subsystem, CategoryLevels levels);

  static std::string logConfigProfileFilepathForSubsystem(std::string_view subsystem);
  // Loads the subsystem's file; a missing, unreadable or malformed file gives an empty profile. A profile
  // loaded from a file that exists but could not be read refuses to be written over it.
  static std::shared_ptr<QVMOSLogConfigProfile> logConfigProfileWithSubsystem(std::string_view subsystem);
  static std::shared_ptr<QVMOSLogConfigProfile> initWithSubsystem(std::string subsystem);
  static std::shared_ptr<QVMOSLogConfigProfile> initWithSubsystem(std::string subsystem,
                                                                  std::optional<CategoryLevels> categoryLevels);

  const std::string& subsystem() const { return subsystem_; }
  CategoryLevels& categoryLevels() { return categoryLevels_; }
  const CategoryLevels& categoryLevels() const { return categoryLevels_; }

  std::optional<QVMOSLogLevel> objectForKeyedSubscript(const std::string& category) const;
  // Stores the level for the category; none removes the category.
  void setObject(std::optional<QVMOSLogLevel> level, const std::string& category);
  std::vector<std::string> allCategories() const;
  void enumerateCategoriesUsingBlock(
      const std::function<void(const std::string& category, const QVMOSLogLevel& level, bool& stop)>& block) const;
  CategoryLevels::const_iterator begin() const { return categoryLevels_.begin(); }
  CategoryLevels::const_iterator end() const { return categoryLevels_.end(); }

  // Replaces the file with this profile as an XML property list; the old file stays on failure. Refused
  // (with the read's errno) for a profile loaded from a file that could not be read: writing it would
  // wipe the categories that file holds.
  std::expected<void, QVMOSLogProfileError> writeToDiskWithError() const;
  std::string description() const;

 private:
  std::string subsystem_;
  CategoryLevels categoryLevels_;
  int unreadable_ = 0;  // the errno of a load that found the file but could not read it
};
