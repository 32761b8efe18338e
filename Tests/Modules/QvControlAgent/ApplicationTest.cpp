// The framework in-process: argument handling, which errors get the help screen, what reaches the
// output and the log, and the exit status; with small commands of the test's own.

#include <gtest/gtest.h>

#include <cstdio>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Framework/Application.h"
#include "Modules/QvControlAgent/Framework/FrameworkErrors.h"
#include "Modules/QvControlAgent/Framework/VerboseOption.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

struct TestRuntimeError final : RuntimeError {
  std::string description() const override { return "the work failed"; }
};

// What a command was given and what its action answers.
struct Script {
  std::vector<std::vector<std::string>> parsed;  // the arguments of each parse
  std::optional<AnyError> parseError;
  Result<std::string> runResult = std::string("done");
};

class ScriptedAction final : public Action {
 public:
  explicit ScriptedAction(Script& script) : script_(script) {}
  Result<std::string> run() override { return script_.runResult; }

 private:
  Script& script_;
};

class ScriptedCommand final : public Command {
 public:
  ScriptedCommand(std::string name, Script& script, bool hidden = false)
      : name_(std::move(name)), script_(script), hidden_(hidden) {}
  std::string name() const override { return name_; }
  std::string usage() const override { return name_ + " [ARG]"; }
  std::string help() const override { return "runs " + name_; }
  bool hidden() const override { return hidden_; }
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override {
    script_.parsed.push_back(arguments);
    if (script_.parseError) return failure(*script_.parseError);
    return std::make_unique<ScriptedAction>(script_);
  }

 private:
  std::string name_;
  Script& script_;
  bool hidden_;
};

// An option whose action fails.
class FailingOption final : public Option {
 public:
  std::vector<std::string> names() const override { return {"--fail"}; }
  std::string help() const override { return "fails"; }
  std::unique_ptr<Action> action() const override {
    struct Failing final : Action {
      Result<std::string> run() override { return failure(TestRuntimeError()); }
    };
    return std::make_unique<Failing>();
  }
};

class ApplicationTest : public ToolTest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    output_ = std::tmpfile();
    ASSERT_NE(output_, nullptr);
    application_.setOutput(output_);
    std::vector<std::unique_ptr<Option>> options;
    options.push_back(std::make_unique<VerboseOption>(terminal_));
    application_.registerOptions(std::move(options));
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<ScriptedCommand>("first", first_));
    commands.push_back(std::make_unique<ScriptedCommand>("secret", secret_, true));
    commands.push_back(std::make_unique<ScriptedCommand>("first", duplicate_));
    application_.registerCommands(std::move(commands));
  }
  void TearDown() override {
    std::fclose(output_);
    LoggedTest::TearDown();
  }
  static std::string Contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
  }
  std::string Output() const { return Contents(output_); }

  static constexpr const char* kHelp =
      "tool [OPTIONS] COMMAND [ARGS...]\n\nCommands:\n\n  first [ARG]\n    runs first\n  first [ARG]\n    runs first\n"
      "\nOptions:\n\n  --verbose|-v\n    Enable verbose output\n";

  std::shared_ptr<RecordingLogger> terminal_ = std::make_shared<RecordingLogger>("com.quorvantine.logging.test.tty");
  Application application_{"/some/where/tool"};
  std::FILE* output_ = nullptr;
  Script first_, secret_, duplicate_;
};

TEST_F(ApplicationTest, ResultsAndErrorsBecomeOutputLogAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(Script&)> prepare;
    int status;
    std::string output;
    std::vector<std::string> errors;  // logged at error level
  };
  const Case cases[] = {
      {"success", {"first", "x"}, [](Script&) {}, 0, "done\n", {}},
      {"empty text", {"first"}, [](Script& s) { s.runResult = std::string(); }, 0, "\n", {}},
      {"runtime error from run",
       {"first"},
       [](Script& s) { s.runResult = failure(TestRuntimeError()); },
       1,
       "",
       {"Error: the work failed"}},
      {"runtime error from parse",
       {"first"},
       [](Script& s) { s.parseError = TestRuntimeError(); },
       1,
       "",
       {"Error: the work failed"}},
      {"usage error from parse",
       {"first", "bad"},
       [](Script& s) { s.parseError = InvalidArgumentsError("Bad arguments"); },
       1,
       std::string("Error: Bad arguments\n\n") + kHelp,
       {}},
      {"usage error from run",
       {"first"},
       [](Script& s) { s.runResult = failure(InvalidArgumentsError("Wrong use")); },
       1,
       std::string("Error: Wrong use\n\n") + kHelp,
       {}},
      {"unknown command", {"firs"}, [](Script&) {}, 1, std::string("Error: Command not found: firs\n\n") + kHelp, {}},
      {"no command", {}, [](Script&) {}, 0, kHelp, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first_ = Script();
    c.prepare(first_);
    std::fclose(output_);
    output_ = std::tmpfile();
    application_.setOutput(output_);
    const std::size_t errorsBefore = Logged(QVMLogFlagError).size();

    EXPECT_EQ(application_.execute(c.arguments), c.status);

    EXPECT_EQ(Output(), c.output);
    const auto errors = Logged(QVMLogFlagError);
    EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<long>(errorsBefore), errors.end()), c.errors);
  }
  EXPECT_TRUE(duplicate_.parsed.empty()) << "the first command of a name wins";
}

TEST_F(ApplicationTest, SuccessTextIsLoggedAtInfoLevelBeforeItIsPrinted) {
  EXPECT_EQ(application_.execute({"first"}), 0);
  EXPECT_EQ(Output(), "done\n");
  EXPECT_EQ(Logged(QVMLogFlagInfo), std::vector<std::string>{"done"});
}

TEST_F(ApplicationTest, OptionsAreTakenOnceFromAnywhereOnTheLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> parsed;
  };
  const Case cases[] = {
      {{"-v", "first"}, {}},
      {{"first", "-v"}, {}},
      {{"first", "--verbose", "-v"}, {"-v"}},
      {{"first", "-v", "-v"}, {"-v"}},
      {{"first", "a", "--verbose", "b"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    terminal_->setLoggingLevel(QVMLogFlagError);
    first_.parsed.clear();
    EXPECT_EQ(application_.execute(c.arguments), 0);
    ASSERT_EQ(first_.parsed.size(), 1u);
    EXPECT_EQ(first_.parsed[0], c.parsed);
    EXPECT_EQ(terminal_->loggingLevel(), 15u) << "verbose output was turned on";
  }
  // A second -v before the command word is the command word.
  EXPECT_EQ(application_.execute({"-v", "-v", "first"}), 1);
  EXPECT_NE(Output().find("Error: Command not found: -v\n\n"), std::string::npos);
}

TEST_F(ApplicationTest, HiddenCommandsRunButAreNotListed) {
  EXPECT_EQ(application_.execute({"secret", "1"}), 0);
  ASSERT_EQ(secret_.parsed.size(), 1u);
  EXPECT_EQ(secret_.parsed[0], std::vector<std::string>{"1"});
  EXPECT_EQ(application_.execute({}), 0);
  EXPECT_EQ(Output().find("secret"), std::string::npos);
}

TEST_F(ApplicationTest, FailingOptionEndsTheRunBeforeTheCommand) {
  Application application("tool");
  application.setOutput(output_);
  std::vector<std::unique_ptr<Option>> options;
  options.push_back(std::make_unique<FailingOption>());
  application.registerOptions(std::move(options));
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(std::make_unique<ScriptedCommand>("first", first_));
  application.registerCommands(std::move(commands));

  EXPECT_EQ(application.execute({"first", "--fail"}), 1);
  EXPECT_TRUE(first_.parsed.empty());
  EXPECT_EQ(Logged(QVMLogFlagError), std::vector<std::string>{"Error: the work failed"});
  EXPECT_EQ(Output(), "");
}

TEST_F(ApplicationTest, VerboseActionShowsEveryLevelAndSaysSo) {
  terminal_->setLoggingLevel(QVMLogFlagError);
  auto text = VerboseOption(terminal_).action()->run();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Verbose logging enabled");
  EXPECT_EQ(terminal_->loggingLevel(), 15u);
}

// A sink that writes each line into the application's output, once the test opens its gate.
class GatedOutputSink final : public QVMAbstractLogger {
 public:
  explicit GatedOutputSink(std::FILE* output)
      : QVMAbstractLogger("com.quorvantine.logging.test.gated"), output_(output) {}
  void logMessage(const QVMLogMessage& message) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    const std::string line = textFor(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), output_);
  }
  void WaitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::FILE* output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(ApplicationTest, QueuedMessagesAreWrittenBeforeTheResult) {
  auto sink = std::make_shared<GatedOutputSink>(output_);
  QVMLogging::addLogger(sink);
  first_.runResult = std::string("done");
  class LoggingCommand final : public Command {
   public:
    std::string name() const override { return "logs"; }
    std::string usage() const override { return "logs"; }
    std::string help() const override { return "logs"; }
    Result<std::unique_ptr<Action>> parse(const std::vector<std::string>&) const override {
      struct Logs final : Action {
        Result<std::string> run() override {
          Log::info("queued line");
          return std::string("done");
        }
      };
      return std::make_unique<Logs>();
    }
  };
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(std::make_unique<LoggingCommand>());
  application_.registerCommands(std::move(commands));

  auto status = std::async(std::launch::async, [&] { return application_.execute({"logs"}); });
  sink->WaitUntilEntered();  // the queued line is being delivered and cannot finish yet
  sink->Open();
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  // The result's info message and then the printed result follow the line queued before them.
  EXPECT_EQ(Output(), "queued line\ndone\ndone\n");
}

}  // namespace
}  // namespace QvControlAgent
