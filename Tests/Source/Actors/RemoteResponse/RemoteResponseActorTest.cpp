// The actor's protocol: acknowledgment, dispatch by code, responses numbered 1..n, scripts and exec
// commands run by real zsh, and their ends (silence, excessive output, stop).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Source/Events/ObjectLayer/QVPackagedEvent.h"

#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Actors/RemoteResponse/ActorFixture.h"
#include "Tests/Source/Actors/RemoteResponse/TaskSupport.h"
#include "Tests/Source/Core/Files/TempDir.h"

// Requests name only the fields a case is about; the others keep RequestSpec's defaults.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"
#else
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace {

using namespace RemoteResponseTest;

TEST_F(ActorTest, OnlyASinglePartRequestWithACloudRequestIdIsAcknowledgedAndCarriedOut) {
  const struct {
    const char* name;
    std::uint32_t number, total;
    bool withId;
    bool carriedOut;
  } cases[] = {
      {"1 of 1 with id", 1, 1, true, true},
      {"1 of 2 with id", 1, 2, true, false},
      {"2 of 1 with id", 2, 1, true, false},
      {"1 of 1 without id", 1, 1, false, false},
  };
  for (const auto& c : cases) {
    Forget();
    TempDir dir;
    const std::string marker = dir / "ran";
    Send({.code = 1,
          .script = "touch " + marker,
          .sequenceNumber = c.number,
          .sequenceTotal = c.total,
          .withCloudRequestId = c.withId});
    actor_->waitForQueuedCommands();
    const auto thrown = Thrown();
    EXPECT_EQ(std::filesystem::exists(marker), c.carriedOut) << c.name;
    if (!c.carriedOut) {
      EXPECT_TRUE(thrown.empty()) << c.name << ": neither acknowledged nor answered";
      continue;
    }
    ASSERT_EQ(thrown.size(), 2u) << c.name;
    auto acknowledgment = std::dynamic_pointer_cast<QVEventRemoteCommandAcknowledgmentMacV1>(thrown[0]);
    ASSERT_NE(acknowledgment, nullptr) << "acknowledged before anything runs";
    EXPECT_EQ(acknowledgment->commandName(), "cmd-1");
    EXPECT_EQ(acknowledgment->commandCode()->value(), 1u);
    EXPECT_EQ(acknowledgment->commandSequenceNumber()->value(), 1u);
    EXPECT_EQ(acknowledgment->commandSequenceTotal()->value(), 1u);
    EXPECT_EQ(acknowledgment->cloudRequestId(), kCloudRequestId);
  }
}

TEST_F(ActorTest, GddAnswersSlashInOneFinalResponseWhateverTheRequestSays) {
  Send({.code = 3, .script = "exit 1", .args = {"x"}, .directory = "/nonexistent"});
  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 1u) << "answered on the calling thread";
  const auto& response = responses[0];
  EXPECT_EQ(response->commandSequenceNumber()->value(), 1u);
  EXPECT_EQ(response->commandSequenceTotal()->value(), 1u);
  EXPECT_EQ(response->commandStdOut(), "/");
  EXPECT_EQ(response->commandStdErr(), std::nullopt);
  EXPECT_EQ(response->cloudErrorCode(), nullptr);
  EXPECT_EQ(response->errorText(), std::nullopt);
  EXPECT_EQ(response->commandName(), "cmd-3");
  EXPECT_EQ(response->commandCode()->value(), 3u);
  EXPECT_EQ(response->commandCloudTimeStamp()->value(), 0x1234567890);
  EXPECT_LE(response->commandStartTimeStamp()->value(), response->commandEndTimeStamp()->value());
  EXPECT_EQ(response->cloudRequestId(), kCloudRequestId);
}

TEST_F(ActorTest, CodesWithoutACommandAreAnsweredInvalidCommand) {
  for (const std::uint32_t code : {0u, 4u, 8u, 9u, 0xFFFFFFFFu}) {
    Forget();
    Send({.code = code, .script = "touch /tmp/never"});
    const auto responses = Responses();
    ASSERT_EQ(responses.size(), 1u) << code;
    EXPECT_EQ(responses[0]->commandSequenceTotal()->value(), 1u) << code;
    ASSERT_NE(responses[0]->cloudErrorCode(), nullptr) << code;
    EXPECT_EQ(responses[0]->cloudErrorCode()->value(), 6u) << code;
    EXPECT_EQ(responses[0]->errorText(), "Invalid Command") << code;
    EXPECT_EQ(responses[0]->commandCode()->value(), code);
  }
}

TEST_F(ActorTest, Code1CompactsTheArgumentsAndCode7KeepsTheirPositions) {
  const std::string script = R"(print -r -- "$#|$1|$2|$3")";
  Send({.code = 1, .script = script, .args = {"a", std::nullopt, "c"}});
  Send({.code = 7, .script = script, .args = {"a", std::nullopt, "c"}});
  const auto responses = WaitForFinalResponses(2);
  std::string first, second;
  for (const auto& response : responses) {
    (response->commandCode()->value() == 1 ? first : second) += response->commandStdOut().value_or("");
  }
  EXPECT_EQ(first, "2|a|c|\n");
  EXPECT_EQ(second, "10|a||c\n");
}

TEST_F(ActorTest, AShortScriptIsAnsweredWithItsOutputAndNoErrorInOneOrTwoResponses) {
  TempDir dir;
  Send({.code = 1, .script = "print -r -- $PWD; exit 4", .directory = dir.path()});
  const auto responses = WaitForFinalResponses();
  ASSERT_GE(responses.size(), 1u);
  ASSERT_LE(responses.size(), 2u);
  EXPECT_EQ(JoinedOutput(responses), std::filesystem::canonical(dir.path()).string() + "\n");
  for (const auto& response : responses) {
    EXPECT_EQ(response->commandStdErr(), std::nullopt);
    EXPECT_EQ(response->cloudErrorCode(), nullptr) << "a non-zero exit is no failure of the actor";
    EXPECT_EQ(response->cloudRequestId(), kCloudRequestId);
  }
}

TEST_F(ActorTest, OutputStreamsInResponsesNumberedOneToN) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Send({.code = 1, .script = "print first; read -r line < $1; print -u2 second", .args = {fifo}});
  ASSERT_TRUE(WaitForOutput("first"));
  std::ofstream(fifo) << "\n";
  const auto responses = WaitForFinalResponses();
  ASSERT_GE(responses.size(), 2u);
  EXPECT_EQ(JoinedOutput(responses), "first\n");
  std::string errors;
  for (const auto& response : responses) errors += response->commandStdErr().value_or("");
  EXPECT_EQ(errors, "second\n");
}

TEST_F(ActorTest, ExecQuotesItsProgramKeepsItsArgumentTextAndStreamsOnlyWithWait) {
  TempDir dir;
  const std::string program = dir / "my tool";
  { std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$@\"; echo\n"; }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  Send({.code = 6, .args = {program, "'one two' three", "-Wait"}});
  const auto responses = WaitForFinalResponses();
  EXPECT_EQ(JoinedOutput(responses), "one two|three|\n");

  // Without -Wait: one response at once; the command goes on writing where nobody reads.
  Forget();
  const std::string slow = dir / "slow";
  const std::string done = dir / "done";
  { std::ofstream(slow) << "#!/bin/sh\nhead -c 1000000 /dev/zero\necho err >&2\ntouch \"$1\"\n"; }
  ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
  Send({.code = 6, .args = {slow, ShellQuote(done)}});
  actor_->waitForQueuedCommands();
  const auto started = Responses();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->commandSequenceTotal()->value(), 1u);
  EXPECT_EQ(started[0]->commandStdOut(), "The process was successfully started.");
  EXPECT_EQ(started[0]->commandStdErr(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(done); }))
      << "neither blocked on a full pipe nor ended by SIGPIPE";
}

TEST_F(ActorTest, ExecRefusesAFirstArgumentThatIsNoExecutableFile) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "data");
  for (const std::optional<std::string>& arg :
       {std::optional<std::string>{}, std::optional<std::string>(plain), std::optional<std::string>(dir.path()),
        std::optional<std::string>("/nonexistent")}) {
    Forget();
    Send({.code = 6, .args = {arg, std::nullopt, "-Wait"}});
    actor_->waitForQueuedCommands();
    const auto responses = Responses();
    ASSERT_EQ(responses.size(), 1u) << arg.value_or("(none)");
    EXPECT_EQ(responses[0]->commandStdErr(), "Invalid arguments supplied.");
    EXPECT_EQ(responses[0]->commandStdOut(), std::nullopt);
    EXPECT_EQ(responses[0]->cloudErrorCode(), nullptr);
  }
}

TEST_F(ActorTest, ASilentCommandIsTerminatedWithItsProcessGroup) {
  auto settings = FastSettings();
  // About a second of silence at 5 ms polls: long enough for the shell to start and write the
  // background job's pid under load (a shorter limit ended it before it wrote anything).
  settings.idleLimit = 200;
  MakeActor(settings);
  TempDir dir;
  const std::string pidFile = dir / "pid";
  Send({.code = 1, .script = "sleep 300 & print -rn -- $! > $1; wait", .args = {pidFile}});
  const auto responses = WaitForFinalResponses();
  ASSERT_EQ(responses.size(), 1u);
  ASSERT_NE(responses[0]->cloudErrorCode(), nullptr);
  EXPECT_EQ(responses[0]->cloudErrorCode()->value(), 3u);
  EXPECT_EQ(responses[0]->errorText(), "ExecutionError");
  EXPECT_EQ(responses[0]->commandStdErr(),
            "The command was terminated as it has not produced any output for a long time.");
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(std::stoi(pid)); }));
}

TEST_F(ActorTest, OutputKeepsASlowCommandAlivePastTheSilenceLimit) {
  auto settings = FastSettings();
  settings.idleLimit = 100;  // 500 ms of silence at 5 ms polls (room for a loaded machine's stalls)
  MakeActor(settings);
  // A line every 50 ms for 2 s: four times the silence limit, never silent for 101 polls in a row.
  Send({.code = 1, .script = "for i in {1..40}; do print $i; sleep 0.05; done"});
  const auto responses = WaitForFinalResponses();
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back()->cloudErrorCode(), nullptr);
  std::string expected;
  for (int i = 1; i <= 40; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(JoinedOutput(responses), expected);
}

TEST_F(ActorTest, ExcessiveOutputEndsTheCommandAndDropsThatPollsOutput) {
  auto settings = FastSettings();
  settings.outputLimit = 1000;
  MakeActor(settings);
  Send({.code = 1, .script = "while :; do print -r -- 0123456789; done"});
  const auto responses = WaitForFinalResponses();
  ASSERT_FALSE(responses.empty());
  const auto& last = responses.back();
  ASSERT_NE(last->cloudErrorCode(), nullptr);
  EXPECT_EQ(last->cloudErrorCode()->value(), 3u);
  EXPECT_EQ(last->errorText(), "ExecutionError");
  EXPECT_EQ(last->commandStdOut(), std::nullopt);
  EXPECT_EQ(last->commandStdErr(), "The command was terminated as it produced excessive output.");
  JoinedOutput(responses);
}

TEST_F(ActorTest, AMissingShellIsReportedAsZshNotFound) {
  TemporaryRoot root;  // no bin/zsh under it
  TempDir dir;
  const std::string marker = dir / "ran";
  Send({.code = 1, .script = "touch " + marker});
  Send({.code = 6, .args = {"/bin/true"}});
  const auto responses = WaitForFinalResponses(2);
  ASSERT_EQ(responses.size(), 2u);
  for (const auto& response : responses) {
    ASSERT_NE(response->cloudErrorCode(), nullptr);
    EXPECT_EQ(response->cloudErrorCode()->value(), 3u);
    EXPECT_EQ(response->errorText(), "zsh not found");
    EXPECT_EQ(response->commandSequenceTotal()->value(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ActorTest, ALaunchFailureIsAnExecutionError) {
  Send({.code = 1, .script = "print hi", .directory = "/nonexistent/directory"});
  const auto responses = WaitForFinalResponses();
  ASSERT_EQ(responses.size(), 1u);
  ASSERT_NE(responses[0]->cloudErrorCode(), nullptr);
  EXPECT_EQ(responses[0]->cloudErrorCode()->value(), 3u);
  EXPECT_EQ(responses[0]->errorText(), "ExecutionError");
}

TEST_F(ActorTest, EveryResponsePackagesWithinTheLimitWhateverTheNameAndOutput) {
  // 20,000 characters on each stream (a four-byte character among them), under a long command name,
  // and under the longest a text field holds: a poll's output with the name would not fit one packaged
  // event.
  const std::string script =
      "repeat 2000 print -rn -- 0123456789; print -r -- $'\\360\\237\\230\\200'; "
      "repeat 2000 print -rn -u2 -- 0123456789";
  std::string expectedOut, expectedErr;
  for (int i = 0; i < 2000; ++i) expectedOut += "0123456789", expectedErr += "0123456789";
  expectedOut += "\xF0\x9F\x98\x80\n";
  std::string longest;
  for (int i = 0; i < 16383; ++i) longest += "\xC3\xA9";
  for (const std::string& name : {std::string(3000, 'n'), longest}) {
    Forget();
    Send({.code = 1, .script = script, .name = name});
    const auto responses = WaitForFinalResponses();
    ASSERT_FALSE(responses.empty()) << name.size();
    std::string err;
    for (const auto& response : responses) {
      EXPECT_FALSE(QVPackagedEvent::initWithEvent(response)->data(handle_).empty()) << name.size();
      EXPECT_EQ(response->commandName(), name);
      err += response->commandStdErr().value_or("");
    }
    EXPECT_EQ(JoinedOutput(responses), expectedOut) << name.size();
    EXPECT_EQ(err, expectedErr) << name.size();
  }
}

TEST_F(ActorTest, AnEventThatIsNoRequestIsIgnored) {
  auto other = QVEventRemoteCommandAcknowledgmentMacV1::initWithCommandName({
      .commandName = "x",
      .commandCode = QVUInt32Number::numberWithValue(3),
      .commandSequenceNumber = QVUInt32Number::numberWithValue(1),
      .commandSequenceTotal = QVUInt32Number::numberWithValue(1),
      .universalFields = nullptr,
  });
  ASSERT_NE(other, nullptr);
  actor_->processEvent(other, handle_, 0);
  EXPECT_TRUE(Thrown().empty());
}

// Commands run on the actor's queue while the bus thread goes on: stop, and requests arriving meanwhile.
class ActorConcurrencyTest : public ActorTest {};

TEST_F(ActorConcurrencyTest, StopTerminatesTheRunningScriptAndItsChildrenWithAFinalResponse) {
  TempDir dir;
  const std::string pidFile = dir / "pid";
  Send({.code = 1, .script = "sleep 300 & print -rn -- $! > $1; print running; wait", .args = {pidFile}});
  ASSERT_TRUE(WaitForOutput("running"));
  EXPECT_TRUE(actor_->stop());
  const auto responses = WaitForFinalResponses();
  EXPECT_EQ(JoinedOutput(responses), "running\n");
  EXPECT_EQ(responses.back()->cloudErrorCode(), nullptr);
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(std::stoi(pid)); }));
}

TEST_F(ActorConcurrencyTest, AStopFollowedAtOnceByAStartStillEndsTheRunningScript) {
  // A reload: stop and start come between two polls, and the command still running must end (by the
  // stop: the silence limit is out of reach).
  auto settings = FastSettings();
  settings.idleLimit = 1000000;
  MakeActor(settings);
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Send({.code = 1, .script = "print running; read -r line < $1", .args = {fifo}});
  ASSERT_TRUE(WaitForOutput("running"));
  EXPECT_TRUE(actor_->stop());
  EXPECT_TRUE(actor_->start());
  const auto responses = WaitForFinalResponses();
  ASSERT_FALSE(responses.empty());
  const bool ended = responses.back()->commandSequenceTotal()->value() != 0;
  EXPECT_TRUE(ended) << "the command went on after the reload";
  EXPECT_EQ(responses.back()->cloudErrorCode(), nullptr) << "ended by the stop, not by silence";
  if (!ended) {
    // Lets a command that was wrongly left running end, so the queue does not hold up the tests.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      EXPECT_EQ(write(writer, "\n", 1), 1);
      close(writer);
    }
    WaitForFinalResponses();
  }
  // The actor runs commands again after the reload.
  Forget();
  Send({.code = 1, .script = "print again"});
  EXPECT_EQ(JoinedOutput(WaitForFinalResponses()), "again\n");
}

TEST_F(ActorConcurrencyTest, AJobLeftWritingAfterItsShellEndedEndsWithTheCommand) {
  auto settings = FastSettings();
  settings.outputLimit = 100000;
  settings.idleLimit = 1000000;  // a slow start is not silence here
  MakeActor(settings);
  TempDir dir;
  const std::string pidFile = dir / "pid";
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The writer starts writing once its pid is recorded: started at once, it could reach the output
  // limit, and the command end, before a shell slowed down by a loaded machine had recorded it.
  Send({.code = 1,
        .script = "{ read -r line < $2; exec yes } & print -rn -- $! > $1; print go > $2; exit 0",
        .args = {pidFile, fifo}});
  // Ended by the output limit, or completed once a poll found the pipes empty (the writer then dies of
  // the closed pipe): either way the command ends and takes the writer with it.
  const auto responses = WaitForFinalResponses();
  ASSERT_FALSE(responses.empty());
  EXPECT_NE(responses.back()->commandSequenceTotal()->value(), 0u);
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(std::stoi(pid)); })) << "the writer went with its group";
}

TEST_F(ActorConcurrencyTest, TheLastReleaseOfTheActorOnItsOwnQueueEndsCleanly) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Send({.code = 1, .script = "print waiting; read -r line < $1; print done", .args = {fifo}});
  ASSERT_TRUE(WaitForOutput("waiting"));
  std::weak_ptr<RemoteResponseActor> weak = actor_;
  actor_.reset();  // the running command's block holds the last reference now
  EXPECT_FALSE(weak.expired());
  std::ofstream(fifo) << "\n";
  EXPECT_EQ(JoinedOutput(WaitForFinalResponses()), "waiting\ndone\n");
  EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << "released on its queue once the command ended";
}

TEST_F(ActorConcurrencyTest, ASecondScriptIsAcknowledgedAtOnceAndRunsOnlyAfterTheFirstHasEnded) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Send({.code = 1, .script = "print first; read -r line < $1; print first-done", .args = {fifo}});
  ASSERT_TRUE(WaitForOutput("first"));
  Send({.code = 7, .script = "print second"});
  // The second request was acknowledged on the calling thread, while the first still runs.
  std::size_t acknowledgments = 0;
  for (const auto& event : Thrown()) {
    if (std::dynamic_pointer_cast<QVEventRemoteCommandAcknowledgmentMacV1>(event) != nullptr) ++acknowledgments;
  }
  EXPECT_EQ(acknowledgments, 2u);
  for (const auto& response : Responses()) EXPECT_EQ(response->commandCode()->value(), 1u) << "no output yet";
  std::ofstream(fifo) << "\n";
  const auto responses = WaitForFinalResponses(2);
  std::string order;
  for (const auto& response : responses) order += response->commandStdOut().value_or("");
  EXPECT_EQ(order, "first\nfirst-done\nsecond\n");
}

TEST_F(ActorConcurrencyTest, AStopDeliversEverythingWrittenBeforeItBeforeTheFinalResponse) {
  TempDir dir;
  const std::string written = dir / "written";
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += "0123456789";
  expected += "END\n";
  // The first response stops the actor, once the command's whole output (40,004 bytes, more than one
  // poll takes) has been written: most of it still waits in the pipe.
  auto record = bus_.onThrow;
  bool stopped = false;
  // Once stopped, nothing of this body is read after the record: the record of the final response lets
  // the body end.
  bus_.onThrow = [&, record](IEvent* event) {
    if (stopped) return record(event);
    record(event);
    if (Responses().empty()) return;
    stopped = true;
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(written); }));
    actor_->stop();
  };
  Send({.code = 1,
        .script = "repeat 4000 print -rn -- 0123456789; print -r -- END; : > $1; sleep 300",
        .args = {written}});
  const auto responses = WaitForFinalResponses();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(JoinedOutput(responses), expected);
  EXPECT_GT(responses.size(), 2u) << "over as many responses as a poll's budget needs";
  EXPECT_EQ(responses.back()->cloudErrorCode(), nullptr);
}

TEST_F(ActorConcurrencyTest, AStopAnswersTheQueuedCommandsWithoutStartingThem) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Send({.code = 1, .script = "print running; read -r line < $1", .args = {fifo}, .name = "running"});
  ASSERT_TRUE(WaitForOutput("running"));
  std::vector<std::string> markers;
  for (int i = 0; i < 8; ++i) {
    markers.push_back(dir / ("ran-" + std::to_string(i)));
    if (i % 3 == 2) {
      Send({.code = 6, .args = {"/usr/bin/touch", ShellQuote(markers.back()), "-Wait"}, .name = "queued"});
    } else {
      Send({.code = i % 2 == 0 ? 1u : 7u, .script = "touch $1", .args = {markers.back()}, .name = "queued"});
    }
  }
  EXPECT_TRUE(actor_->stop());
  const auto responses = WaitForFinalResponses(9);
  std::vector<Response> running;
  std::size_t queued = 0;
  for (const auto& response : responses) {
    if (response->commandName() == "running") {
      running.push_back(response);
      continue;
    }
    ++queued;
    EXPECT_EQ(response->commandSequenceNumber()->value(), 1u);
    EXPECT_EQ(response->commandSequenceTotal()->value(), 1u);
    EXPECT_EQ(response->commandStdErr(), RemoteResponseActor::kStoppedText);
    ASSERT_NE(response->cloudErrorCode(), nullptr);
    EXPECT_EQ(response->cloudErrorCode()->value(), 3u);
  }
  EXPECT_EQ(queued, 8u) << "each queued command answered once";
  EXPECT_EQ(JoinedOutput(running), "running\n");
  for (const auto& marker : markers) EXPECT_FALSE(std::filesystem::exists(marker)) << marker << ": it ran";
}

}  // namespace
