// The grouping-tags command: the tag-list rules and the parsing of its subcommands in-process, and the
// program as a process on the store file under a temporary root.

#include <gtest/gtest.h>

#include <filesystem>

#include "Modules/QvControlAgent/GroupingTags/GroupingTagsCommand.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

using ToolTest::Outcome;
using ToolTest::RunTool;

const std::string kNoSubcommand =
    R"(grouping-tags command requires one of the following subcommands: ["set","get","clear"])";
const std::string kInvalidFormat = "Sensor grouping tags have an invalid format";

TEST(GroupingTags, TagListRules) {
  std::string letters;
  for (char c = 'a'; c <= 'z'; ++c) letters += c;
  for (char c = 'A'; c <= 'Z'; ++c) letters += c;
  const struct {
    std::string tags;
    bool valid;
  } cases[] = {
      {"web,db", true},
      {"a", true},
      {letters, true},
      {"0123456789-_/", true},
      {"team/web-1,db_2", true},
      {std::string(256, 'x'), true},
      {std::string(255, 'x') + ",y", false},  // 257 characters
      {std::string(257, 'x'), false},
      {"", false},
      {"web,,db", false},
      {",web", false},
      {"web,", false},
      {",", false},
      {"web db", false},
      {"web\tdb", false},
      {"web.db", false},
      {"caf\xC3\xA9", false},  // one character outside ASCII
      {std::string("we\0b", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupingTagsAreValid(c.tags), c.valid) << c.tags.size() << " " << c.tags;
  }
}

TEST(GroupingTags, SubcommandsAndTheirValues) {
  using Operation = GroupingTagsCommandAction::Operation;
  const struct {
    std::vector<std::string> arguments;
    std::string error;  // empty: parses
    Operation operation;
    std::string tags;
  } cases[] = {
      {{}, kNoSubcommand, Operation::get, ""},
      {{"Get"}, kNoSubcommand, Operation::get, ""},
      {{"remove", "x"}, kNoSubcommand, Operation::get, ""},
      {{"set"}, kInvalidFormat, Operation::set, ""},
      {{"set", "web,,db"}, kInvalidFormat, Operation::set, ""},
      {{"set", "web,db"}, "", Operation::set, "web,db"},
      {{"set", "web,db", "ignored"}, "", Operation::set, "web,db"},
      {{"get"}, "", Operation::get, ""},
      {{"clear"}, "", Operation::clear, ""},
      {{"get", "web"}, "Invalid argument", Operation::get, ""},
      {{"clear", ""}, "Invalid argument", Operation::clear, ""},
  };
  const GroupingTagsCommand command;
  for (const auto& c : cases) {
    SCOPED_TRACE(ToolTest::CommandLine(c.arguments));
    auto parsed = command.parse(c.arguments);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().description(), c.error);
      EXPECT_TRUE(parsed.error().isUsageError());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
    const auto* action = dynamic_cast<const GroupingTagsCommandAction*>(parsed->get());
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->operation(), c.operation);
    EXPECT_EQ(action->tags(), c.tags);
  }
}

class GroupingTagsProcess : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "/Library/Preferences/Logging/Subsystems"); }
  // The bytes stored under "groupingTags", or "<none>".
  std::string Stored() const {
    auto data = SimpleStore::initAt(root_ / "/Library/QV/simplestore.plist")->getDataFor("groupingTags");
    return data ? std::string(data->begin(), data->end()) : "<none>";
  }
  ToolTest::ToolRoot root_;
};

TEST_F(GroupingTagsProcess, SetGetClearAndTheStoredBytes) {
  const std::string help = ToolTest::ReadFile(QV_SOURCE_DIR "/Tests/Modules/QvControlAgent/Golden/help.txt");
  const struct {
    std::vector<std::string> arguments;
    std::string standardOutput;
    int status;
    std::string stored;
  } steps[] = {
      {{"grouping-tags", "get"}, "No grouping tags set\n", 0, "<none>"},
      {{"grouping-tags", "set", "web,db"}, "Grouping tags updated successfully.\n", 0, "web,db"},
      {{"grouping-tags", "get"}, "Grouping tags: web,db\n", 0, "web,db"},
      {{"grouping-tags", "set", "web,"}, "Error: " + kInvalidFormat + "\n\n" + help, 1, "web,db"},
      {{"grouping-tags", "get", "web"}, "Error: Invalid argument\n\n" + help, 1, "web,db"},
      {{"grouping-tags"}, "Error: " + kNoSubcommand + "\n\n" + help, 1, "web,db"},
      {{"grouping-tags", "clear"}, "Grouping tags updated successfully.\n", 0, ""},
      {{"grouping-tags", "get"}, "No grouping tags set\n", 0, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(ToolTest::CommandLine(step.arguments));
    const Outcome outcome = RunTool(root_, step.arguments);
    EXPECT_EQ(outcome.standardOutput, step.standardOutput);
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.status, step.status);
    EXPECT_EQ(Stored(), step.stored);
  }
}

// A store file that cannot be parsed does not make every later set fail: the set replaces it.
TEST_F(GroupingTagsProcess, ASetReplacesAStoreThatCannotBeParsed) {
  ToolTest::WriteFile(root_ / "/Library/QV/simplestore.plist", "not a property list");
  const Outcome outcome = RunTool(root_, {"grouping-tags", "set", "web"});
  EXPECT_EQ(outcome.standardOutput, "Grouping tags updated successfully.\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Stored(), "web");
}

// A store that cannot be written is a failure with exit status 1, for set and for clear; get still
// answers that nothing is set.
TEST_F(GroupingTagsProcess, AStoreThatCannotBeWrittenFailsTheCommand) {
  ToolTest::WriteFile(root_ / "/Library/QV", "not a folder");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"grouping-tags", "set", "web"}, {"grouping-tags", "clear"}}) {
    const Outcome outcome = RunTool(root_, arguments);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "Unable to update grouping tags.\nError: Failed to update grouping tags.\n");
    EXPECT_EQ(outcome.status, 1);
  }
  const Outcome get = RunTool(root_, {"grouping-tags", "get"});
  EXPECT_EQ(get.standardOutput, "No grouping tags set\n");
  EXPECT_EQ(get.status, 0);
}

}  // namespace
}  // namespace QvControlAgent
