#include "Modules/QvControlAgent/GroupingTags/GroupingTagsCommand.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Framework/FrameworkErrors.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Source/utils/FixedArray.h"

namespace QvControlAgent {
namespace {

constexpr std::size_t kLongestTagList = 256;

bool AllowedCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == ',';
}

std::string StoreKey() { return SimpleStore::rawValue(SimpleStore::Keys::groupingTags); }

}  // namespace

bool groupingTagsAreValid(std::string_view tags) {
  // Every allowed character is one byte, so a list of allowed characters has as many bytes as the user
  // sees characters; any other character (every one outside ASCII among them) makes the list invalid
  // whatever its length.
  if (tags.empty() || tags.size() > kLongestTagList) return false;
  if (tags.find(",,") != std::string_view::npos) return false;
  if (tags.front() == ',' || tags.back() == ',') return false;
  return std::all_of(tags.begin(), tags.end(), AllowedCharacter);
}

GroupingTagsCommandAction::GroupingTagsCommandAction(Operation operation, std::string tags,
                                                     std::shared_ptr<SimpleStore> store)
    : operation_(operation), tags_(std::move(tags)), store_(std::move(store)) {}

SimpleStore& GroupingTagsCommandAction::store() const { return store_ ? *store_ : *SimpleStore::shared(); }

Result<std::string> GroupingTagsCommandAction::run() {
  switch (operation_) {
    case Operation::get:
      return printSensorTags();
    case Operation::set:
      return setSensorTags(tags_);
    case Operation::clear:
      return setSensorTags(std::string());
  }
  return printSensorTags();
}

std::string GroupingTagsCommandAction::printSensorTags() const {
  // A store that cannot be read counts as one without tags.
  if (auto data = store().getDataFor(StoreKey())) {
    auto text = StringFromBytes(std::span<const std::uint8_t>(*data), StringEncoding::utf8);
    if (text && !text->empty()) return "Grouping tags: " + *text;
  }
  Log::debug("No SimpleStore entry for grouping tags or failed to convert tags to String.");
  return "No grouping tags set";
}

Result<std::string> GroupingTagsCommandAction::setSensorTags(const std::string& tags) const {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(tags.data()), tags.size());
  if (auto written = store().setData(bytes, StoreKey()); !written) {
    Log::error("Unable to update grouping tags.");
    return failure(GroupingTagsUpdateError());
  }
  return std::string("Grouping tags updated successfully.");
}

Result<std::unique_ptr<Action>> GroupingTagsCommand::parse(const std::vector<std::string>& arguments) const {
  using Operation = GroupingTagsCommandAction::Operation;
  const InvalidArgumentsError noSubcommand(
      R"(grouping-tags command requires one of the following subcommands: ["set","get","clear"])");
  if (arguments.empty()) return failure(noSubcommand);
  const std::string& word = arguments[0];
  const bool hasValue = arguments.size() > 1;
  if (word == "set") {
    if (!hasValue || !groupingTagsAreValid(arguments[1])) {
      return failure(InvalidArgumentsError("Sensor grouping tags have an invalid format"));
    }
    return std::make_unique<GroupingTagsCommandAction>(Operation::set, arguments[1]);
  }
  if (word == "get" || word == "clear") {
    if (hasValue) return failure(InvalidArgumentsError("Invalid argument"));
    return std::make_unique<GroupingTagsCommandAction>(word == "get" ? Operation::get : Operation::clear, "");
  }
  return failure(noSubcommand);
}

}  // namespace QvControlAgent
