// The statistics service through the real stand-ins: the service socket, signed and unsigned copies of
// the statistics client as peers, and the daemon's own code signed or not.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Process/Process.h"
#include "Platform/Xpc/Xpc.h"
#include "Source/Morvekd/Service/CodeSigningChecks.h"
#include "Source/Morvekd/Service/MorvekService.h"
#include "Source/Morvekd/Service/MorvekServiceDelegate.h"
#include "Source/Morvekd/Service/StatisticsSources.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"

namespace {

using SigningTest::Identity;
using SigningTest::SigningRoot;

constexpr const char* kStatsClient = QV_BINARY_DIR "/Tools/qvstats/qvstats";

std::string Reply(Morvekd::MorvekService& service) {
  std::vector<std::string> replies;
  service.statisticsWithReply([&](std::string text) { replies.push_back(std::move(text)); });
  EXPECT_EQ(replies.size(), 1u) << "exactly one reply, before returning";
  return replies.empty() ? "" : replies.front();
}

class MorvekServiceTexts : public SharedLoggingFixture {
 protected:
  void TearDown() override {
    Morvekd::SetStatisticsSources({});
    SharedLoggingFixture::TearDown();
  }
};

TEST_F(MorvekServiceTexts, TheThreeReplies) {
  const auto text = [](const char* t) { return [t]() -> std::optional<std::string> { return t; }; };
  const auto none = []() -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    const char* name;
    Morvekd::StatisticsSources sources;
    std::string reply;
  };
  const Case cases[] = {
      {"nothing set", {}, "Failed to get cloud communication service"},
      {"no cloud component", {none, text("bridge")}, "Failed to get cloud communication service"},
      {"no bus bridge", {text("cloud"), none}, "Failed to get bus bridge service"},
      {"both", {text("cloud line 1\ncloud line 2"), text("bridge")}, "cloud line 1\ncloud line 2\nbridge"},
      {"both empty", {text(""), text("")}, "\n"},
  };
  Morvekd::MorvekService service;
  for (const Case& c : cases) {
    Morvekd::SetStatisticsSources(c.sources);
    EXPECT_EQ(Reply(service), c.reply) << c.name;
  }
  bool replied = false;
  EXPECT_FALSE(service.Call("otherCall:", [&](std::string) { replied = true; }));
  EXPECT_FALSE(replied);
}

// The listener, the delegate over a chosen "own code" of the daemon, and a recording of error lines.
class MorvekServicePolicy : public SharedLoggingFixture {
 protected:
  void SetUp() override {
    SharedLoggingFixture::SetUp();
    QVMLogging::addLogger(logger_);
    ::setenv("QV_ROOT", root_.path().c_str(), 1);  // for the peers this test starts
    Morvekd::SetStatisticsSources({[] { return std::optional<std::string>("cloud stats"); },
                                   [] { return std::optional<std::string>("bridge stats"); }});
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
    ::unsetenv("QV_ROOT");
    Morvekd::SetStatisticsSources({});
    SharedLoggingFixture::TearDown();
  }

  enum class Daemon { kSigned, kUnsigned, kNoCode };
  void Listen(Daemon daemon) {
    std::string self;
    if (daemon != Daemon::kNoCode) {
      self = root_.SignedCopy("/bin/true", "morvekd",
                              daemon == Daemon::kSigned ? Identity::kMaker : Identity::kUnsigned, true);
    }
    delegate_ = std::make_shared<Morvekd::MorvekServiceDelegate>([self] {
      if (self.empty()) {
        return std::expected<Platform::CodeSigning::StaticCode, Platform::CodeSigning::OSStatus>(
            std::unexpected(Platform::CodeSigning::errSecCSNoSuchCode));
      }
      return Platform::CodeSigning::StaticCode::AtPath(self);
    });
    listener_ = Platform::Xpc::Listener::initWithMachServiceName(std::string(Morvekd::kMorvekServiceName));
    listener_->setDelegate(delegate_.get());
    ASSERT_TRUE(listener_->resume());
  }
  // Runs a copy of the statistics client signed as asked (tampered after signing when asked).
  Platform::Process::Result RunClient(const std::string& name, Identity identity, bool runtime, bool tampered) {
    root_.SignedCopy(kStatsClient, name, identity, runtime);
    if (tampered) SigningRoot::Tamper(root_.path() + "/" + name);
    Platform::Process::Options options;
    options.timeoutTicks = Platform::TicksFromSeconds(60);
    auto result = Platform::Process::Run({"/" + name, "--timeout-ms", "20000"}, options);
    EXPECT_TRUE(result.has_value());
    return result ? *result : Platform::Process::Result{};
  }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    for (const auto& line : logger_->Lines()) {
      if (line.flags == QVMLogFlagError) lines.push_back(line.text);
    }
    return lines;
  }

  SigningRoot root_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<Morvekd::MorvekServiceDelegate> delegate_;
  std::shared_ptr<Platform::Xpc::Listener> listener_;
};

TEST_F(MorvekServicePolicy, ASignedDaemonServesOnlyTheMakersHardenedClients) {
  struct Case {
    const char* name;
    Identity client;
    bool runtime;
    bool tampered;
    bool served;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"maker with runtime", Identity::kMaker, true, false, true, {}},
      {"maker without runtime",
       Identity::kMaker,
       false,
       false,
       false,
       {"The XPC client binary was not code signed with the runtime flag enabled."}},
      {"other unit", Identity::kOther, true, false, false, {"The XPC client binary was not signed by Quorvantine."}},
      {"untrusted anchor",
       Identity::kStranger,
       true,
       false,
       false,
       {"The XPC client binary was not signed by Quorvantine."}},
      {"maker, one byte changed after signing",
       Identity::kMaker,
       true,
       true,
       false,
       {"The XPC client binary was not signed by Quorvantine."}},
      {"unsigned",
       Identity::kUnsigned,
       false,
       false,
       false,
       {"XPC client's code signing could not be verified. (The operation couldn\u2019t be completed. "
        "(morvekd.SecCodeRef.Error error 0.)"}},
  };
  Listen(Daemon::kSigned);
  EXPECT_TRUE(delegate_->morvekdIsSigned());
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ErrorLines().size();
    const auto result = RunClient("client" + std::to_string(index++), c.client, c.runtime, c.tampered);
    if (c.served) {
      EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
      EXPECT_EQ(result.standardOutput, "cloud stats\nbridge stats\n");
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_TRUE(result.standardOutput.starts_with("XPC connection error: ")) << result.standardOutput;
    }
    const auto lines = ErrorLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.errors);
  }
}

TEST_F(MorvekServicePolicy, AnUnsignedDaemonServesAnUnsignedClient) {
  Listen(Daemon::kUnsigned);
  EXPECT_FALSE(delegate_->morvekdIsSigned());
  const auto result = RunClient("client", Identity::kUnsigned, false, false);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "cloud stats\nbridge stats\n");
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(MorvekServicePolicy, ADaemonWithoutItsOwnCodeCountsAsUnsigned) {
  Listen(Daemon::kNoCode);
  const auto result = RunClient("client", Identity::kUnsigned, false, false);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Could not retrieve SecCode for morvekd."});
}

TEST(MorvekServiceSigning, TheMakersRequirementAndItsChecks) {
  EXPECT_EQ(Morvekd::MakerSigningRequirement(),
            "anchor apple generic and certificate leaf[subject.OU] = \"Q7V2M9K4R8\"");
  SigningRoot root;
  const std::string maker = root.SignedCopy("/bin/true", "maker", Identity::kMaker, false);
  const std::string other = root.SignedCopy("/bin/true", "other", Identity::kOther, true);
  auto makerCode = Platform::CodeSigning::StaticCode::AtPath(maker).value();
  auto otherCode = Platform::CodeSigning::StaticCode::AtPath(other).value();
  EXPECT_TRUE(Morvekd::isQuorvantine(makerCode));
  EXPECT_FALSE(Morvekd::isQuorvantine(otherCode));
  EXPECT_EQ(Morvekd::flags(makerCode), 0u);
  const auto refused = Morvekd::fulfills(otherCode, Morvekd::MakerSigningRequirement());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().domain, NSOSStatusErrorDomain);
  EXPECT_EQ(refused.error().code, -67050);
  EXPECT_EQ(refused.error().localizedDescription(), "Code failed to satisfy the specified code requirement.");
  EXPECT_EQ(Morvekd::fulfills(makerCode, "not a requirement").error().code, -67052);
  EXPECT_EQ(Morvekd::codeSigningInfo({::getpid(), 0, 0, 0}).error().code, -67065) << "wrong start time";
}

}  // namespace
