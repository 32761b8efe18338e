#pragma once
// The command "grouping-tags": sets, shows and clears the host's grouping tags in the simple key/value
// store that the sensor daemon reads (key "groupingTags", the tag list's UTF-8 bytes as data).

#include <memory>
#include <string>
#include <string_view>

#include "Modules/QvControlAgent/Framework/Command.h"

class SimpleStore;

namespace QvControlAgent {

// 1 to 256 characters, each a letter a-z or A-Z, a digit, "-", "_", "/" or ","; no "," at either end
// and no ",,".
bool groupingTagsAreValid(std::string_view tags);

// The store could not be written.
struct GroupingTagsUpdateError final : RuntimeError {
  std::string description() const override { return "Failed to update grouping tags."; }
};

class GroupingTagsCommandAction final : public Action {
 public:
  enum class Operation { set, get, clear };

  // `store`: the store to use; the process's shared store when null.
  GroupingTagsCommandAction(Operation operation, std::string tags, std::shared_ptr<SimpleStore> store = nullptr);

  Operation operation() const { return operation_; }
  const std::string& tags() const { return tags_; }

  // get: "Grouping tags: " and the tags, or "No grouping tags set"; set and clear: "Grouping tags
  // updated successfully.", or GroupingTagsUpdateError when the store was not written.
  Result<std::string> run() override;

 private:
  std::string printSensorTags() const;
  Result<std::string> setSensorTags(const std::string& tags) const;
  SimpleStore& store() const;

  Operation operation_;
  std::string tags_;
  std::shared_ptr<SimpleStore> store_;
};

class GroupingTagsCommand final : public Command {
 public:
  std::string name() const override { return "grouping-tags"; }
  std::string usage() const override { return "grouping-tags [set TAGS|get|clear]"; }
  std::string help() const override {
    return "set, get or remove sensor grouping tags. Grouping tags can only contain alphanumeric characters, /, -, "
           "and _. Tags are separated by commas (,).";
  }
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
