#include "CoreUtils/QVMOSLogConfigProfile.h"

#include "CoreUtils/QVMAtomicFile.h"
#include "Platform/Root/Root.h"

#include <cerrno>
#include <cstring>

std::string QVMOSLogLevel::stringRepresentationForLevelValue(std::uint64_t value) {
  switch (value) {
    case 1:
      return QVMOSLogConfigurationValueDefault;
    case 2:
      return QVMOSLogConfigurationValueInfo;
    case 3:
      return QVMOSLogConfigurationValueDebug;
    default:
      return QVMOSLogConfigurationValueInherit;
  }
}

std::uint64_t QVMOSLogLevel::levelValueFromStringRepresentation(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (*text == QVMOSLogConfigurationValueDefault) return 1;
  if (*text == QVMOSLogConfigurationValueInfo) return 2;
  if (*text == QVMOSLogConfigurationValueDebug) return 3;
  return 0;
}

std::optional<QVMOSLogLevel> QVMOSLogLevel::logLevelFromDictionary(plist_t entry) {
  if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) return std::nullopt;
  plist_t level = plist_dict_get_item(entry, QVMOSLogConfigurationKeyLevel);
  if (level == nullptr || plist_get_node_type(level) != PLIST_DICT) return std::nullopt;
  return initWithEnable(
      levelValueFromStringRepresentation(QVMPlistString(plist_dict_get_item(level, QVMOSLogConfigurationKeyEnable))),
      levelValueFromStringRepresentation(QVMPlistString(plist_dict_get_item(level, QVMOSLogConfigurationKeyPersist))));
}

QVMPlistNode QVMOSLogLevel::dictionaryRepresentation() const {
  plist_t level = plist_new_dict();
  plist_dict_set_item(level, QVMOSLogConfigurationKeyEnable,
                      plist_new_string(stringRepresentationForLevelValue(enable_).c_str()));
  plist_dict_set_item(level, QVMOSLogConfigurationKeyPersist,
                      plist_new_string(stringRepresentationForLevelValue(persist_).c_str()));
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, QVMOSLogConfigurationKeyLevel, level);
  return QVMPlistNode(entry);
}

std::string QVMOSLogLevel::description() const {
  return "(enable: " + stringRepresentationForLevelValue(enable_) +
         ", persist: " + stringRepresentationForLevelValue(persist_) + ")";
}

QVMOSLogConfigProfile::QVMOSLogConfigProfile(Key, std::string subsystem, CategoryLevels levels)
    : subsystem_(std::move(subsystem)), categoryLevels_(std::move(levels)) {}

std::string QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem(std::string_view subsystem) {
  return Platform::SystemPath(std::string(QVMOSLogConfigurationProfileDirectory) + "/" + std::string(subsystem) +
                              ".plist");
}

std::shared_ptr<QVMOSLogConfigProfile> QVMOSLogConfigProfile::logConfigProfileWithSubsystem(
    std::string_view subsystem) {
  CategoryLevels levels;
  auto bytes = QVMReadWholeFile(logConfigProfileFilepathForSubsystem(subsystem));
  if (bytes) {
    QVMPlistNode root = QVMPlistParse(*bytes);
    if (root && plist_get_node_type(root.get()) == PLIST_DICT) {
      QVMPlistForEachEntry(root.get(), [&](const char* key, plist_t value) {
        if (auto level = QVMOSLogLevel::logLevelFromDictionary(value)) levels[key] = *level;
      });
    }
  }
  auto profile = std::make_shared<QVMOSLogConfigProfile>(Key{}, std::string(subsystem), std::move(levels));
  // A missing file is an empty profile; one that is there but could not be read must not be written over.
  if (!bytes && bytes.error() != ENOENT) profile->unreadable_ = bytes.error();
  return profile;
}

std::shared_ptr<QVMOSLogConfigProfile> QVMOSLogConfigProfile::initWithSubsystem(std::string subsystem) {
  return initWithSubsystem(std::move(subsystem), std::nullopt);
}

std::shared_ptr<QVMOSLogConfigProfile> QVMOSLogConfigProfile::initWithSubsystem(
    std::string subsystem, std::optional<CategoryLevels> categoryLevels) {
  return std::make_shared<QVMOSLogConfigProfile>(Key{}, std::move(subsystem),
                                                 categoryLevels ? std::move(*categoryLevels) : CategoryLevels{});
}

std::optional<QVMOSLogLevel> QVMOSLogConfigProfile::objectForKeyedSubscript(const std::string& category) const {
  auto found = categoryLevels_.find(category);
  if (found == categoryLevels_.end()) return std::nullopt;
  return found->second;
}

void QVMOSLogConfigProfile::setObject(std::optional<QVMOSLogLevel> level, const std::string& category) {
  if (level) {
    categoryLevels_[category] = *level;
  } else {
    categoryLevels_.erase(category);
  }
}

std::vector<std::string> QVMOSLogConfigProfile::allCategories() const {
  std::vector<std::string> names;
  names.reserve(categoryLevels_.size());
  for (const auto& [name, level] : categoryLevels_) names.push_back(name);
  return names;
}

void QVMOSLogConfigProfile::enumerateCategoriesUsingBlock(
    const std::function<void(const std::string&, const QVMOSLogLevel&, bool&)>& block) const {
  bool stop = false;
  for (const auto& [name, level] : categoryLevels_) {
    block(name, level, stop);
    if (stop) break;
  }
}

std::expected<void, QVMOSLogProfileError> QVMOSLogConfigProfile::writeToDiskWithError() const {
  if (unreadable_ != 0) {
    return std::unexpected(QVMOSLogProfileError{
        "NSPOSIXErrorDomain", unreadable_,
        logConfigProfileFilepathForSubsystem(subsystem_) + ": " + std::strerror(unreadable_) + " (not overwritten)"});
  }
  QVMPlistNode root(plist_new_dict());
  for (const auto& [name, level] : categoryLevels_) {
    plist_dict_set_item(root.get(), name.c_str(), level.dictionaryRepresentation().release());
  }
  auto xml = QVMPlistToXML(root.get());
  if (!xml)
    return std::unexpected(QVMOSLogProfileError{"NSCocoaErrorDomain", 3851, "Property list invalid for format"});
  const std::string path = logConfigProfileFilepathForSubsystem(subsystem_);
  auto written =
      QVMWriteFileAtomically(path, std::span(reinterpret_cast<const unsigned char*>(xml->data()), xml->size()));
  if (!written) {
    return std::unexpected(
        QVMOSLogProfileError{"NSPOSIXErrorDomain", written.error(), path + ": " + std::strerror(written.error())});
  }
  return {};
}

std::string QVMOSLogConfigProfile::description() const {
  std::string text = "os_log profile:\n";
  bool first = true;
  for (const auto& [name, level] : categoryLevels_) {
    if (!first) text += '\n';
    first = false;
    text += '\t' + name + " = " + level.description();
  }
  return text;
}
