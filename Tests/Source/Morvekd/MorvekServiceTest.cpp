// The statistics service through the real stand-ins: the service socket, signed and unsigned copies of
// the statistics client as peers, and the daemon's own code signed or not.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Process/Process.h"
#include "Platform/Xpc/Frame.h"
#include "Platform/Xpc/Xpc.h"
#include "Source/Morvekd/Service/CodeSigningChecks.h"
#include "Source/Morvekd/Service/MorvekService.h"
#include "Source/Morvekd/Service/MorvekServiceDelegate.h"
#include "Source/Morvekd/Service/StatisticsSources.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Support/LeaseHolder.h"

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
  using SelfCode = Morvekd::MorvekServiceDelegate::SelfCode;
  using SelfResult = std::expected<Platform::CodeSigning::StaticCode, Platform::CodeSigning::OSStatus>;
  // The daemon's own code as a signed or unsigned copy, or none.
  void Listen(Daemon daemon) {
    std::string self;
    if (daemon != Daemon::kNoCode)
      self = DaemonCopy(daemon == Daemon::kSigned ? Identity::kMaker : Identity::kUnsigned);
    Listen([self] {
      if (self.empty()) return SelfResult(std::unexpected(Platform::CodeSigning::errSecCSNoSuchCode));
      return Platform::CodeSigning::StaticCode::AtPath(self);
    });
  }
  void Listen(SelfCode self) {
    delegate_ = std::make_shared<Morvekd::MorvekServiceDelegate>(std::move(self));
    listener_ = Platform::Xpc::Listener::initWithMachServiceName(std::string(Morvekd::kMorvekServiceName));
    listener_->setDelegate(delegate_.get());
    ASSERT_TRUE(listener_->resume());
  }
  std::string DaemonCopy(Identity identity) { return root_.SignedCopy("/bin/true", "morvekd", identity, true); }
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

// Copies of the statistics client in a folder where every user may add names (sticky, as /tmp is), each
// beside the maker's valid record of its bytes, made by root, by the copy's owner or by another user.
// Only root's and the owner's count: beside root's copy a stranger's record is as if absent, so the
// client is refused as an unsigned one, and a record the stranger holds a lease on is not even opened
// (the lease is never asked back).
TEST_F(MorvekServicePolicy, AClientsRecordCountsOnlyWhenRootOrTheClientsOwnerMadeIt) {
  constexpr uid_t kUser = 65534;
  root_.SharedFolder("shared");
  struct Case {
    const char* what;
    uid_t clientOwner;
    uid_t recordOwner;
    bool leased;
    bool served;
  };
  const Case cases[] = {
      {"root's record", 0, 0, false, true},
      {"the owner's record", kUser, kUser, false, true},
      {"root's record beside a user's client", kUser, 0, false, true},
      {"a stranger's record beside root's client", 0, kUser, false, false},
      {"a stranger's leased record beside root's client", 0, kUser, true, false},
  };
  const std::vector<std::string> unsignedRefusal = {
      "XPC client's code signing could not be verified. (The operation couldn\u2019t be completed. "
      "(morvekd.SecCodeRef.Error error 0.)"};
  Listen(Daemon::kSigned);
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "shared/client" + std::to_string(made++);
    const std::string client = root_.SignedCopy(kStatsClient, name, Identity::kMaker, true);
    const std::string record = client + std::string(Platform::CodeSigning::kRecordSuffix);
    ASSERT_EQ(::chown(record.c_str(), c.recordOwner, c.recordOwner), 0);
    ASSERT_EQ(::chown(client.c_str(), c.clientOwner, c.clientOwner), 0);
    std::optional<LeaseHolder> holder;
    if (c.leased) holder.emplace(std::vector<std::string>{record}, kUser, LeaseHolder::Holds::kNeverGivesBack);
    const std::size_t before = ErrorLines().size();
    Platform::Process::Options options;
    options.timeoutTicks = Platform::TicksFromSeconds(60);
    const auto result = Platform::Process::Run({"/" + name, "--timeout-ms", "20000"}, options);
    ASSERT_TRUE(result.has_value());
    const auto lines = ErrorLines();
    const std::vector<std::string> logged(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    if (c.served) {
      EXPECT_EQ(result->exitStatus, 0) << result->standardOutput;
      EXPECT_EQ(result->standardOutput, "cloud stats\nbridge stats\n");
      EXPECT_EQ(logged, std::vector<std::string>{});
    } else {
      EXPECT_EQ(result->exitStatus, 1) << result->standardOutput;
      EXPECT_EQ(logged, unsignedRefusal);
    }
    if (c.leased) EXPECT_EQ(SigningTest::LeaseState(record), "ACTIVE") << "the stranger's record was opened";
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

// A daemon signed by the maker that cannot read its own code for now (descriptors exhausted) checks the
// peer rather than take itself for unsigned, and reads its code again for the next connection.
TEST_F(MorvekServicePolicy, AFailureToReadItsOwnCodeForNowIsNotTakenForUnsigned) {
  const std::string self = DaemonCopy(Identity::kUnsigned);
  auto reads = std::make_shared<std::atomic<int>>(0);
  Listen([self, reads] {
    if (reads->fetch_add(1) == 0) return SelfResult(std::unexpected(Platform::CodeSigning::errSecCSInternalError));
    return Platform::CodeSigning::StaticCode::AtPath(self);
  });
  const auto first = RunClient("client", Identity::kUnsigned, false, false);
  EXPECT_EQ(first.exitStatus, 1) << "an unsigned client served while the daemon could not tell";
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Could not retrieve SecCode for morvekd.");
  EXPECT_TRUE(lines[1].starts_with("XPC client's code signing could not be verified. (")) << lines[1];
  const auto second = RunClient("client", Identity::kUnsigned, false, false);
  EXPECT_EQ(second.exitStatus, 0) << "the daemon's own code was not read again";
  EXPECT_EQ(second.standardOutput, "cloud stats\nbridge stats\n");
}

// Holds every check until released (or abandoned), then passes it on to the service's delegate.
class HeldChecks : public Platform::Xpc::ListenerDelegate {
 public:
  explicit HeldChecks(Platform::Xpc::ListenerDelegate& next) : next_(next) {}
  bool shouldAcceptNewConnection(Platform::Xpc::Listener& listener,
                                 const std::shared_ptr<Platform::Xpc::Connection>& connection) override {
    {
      std::unique_lock lock(mutex_);
      peers_.push_back(connection->processIdentifier());
      changed_.notify_all();
      while (!released_ && !connection->abandoned()) changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return next_.shouldAcceptNewConnection(listener, connection);
  }
  bool WaitForPeer(pid_t pid) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return std::find(peers_.begin(), peers_.end(), pid) != peers_.end(); });
  }
  void Release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Platform::Xpc::ListenerDelegate& next_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> peers_;
  bool released_ = false;
};

// Waits up to a minute for `fd` to become readable; false if it did not.
bool Readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 60'000) == 1;
}

// An unsigned program connects, hands the connection to a child and execs a program signed by the maker
// before its check is made: the check still judges the program that connected, so the child is never
// served.
TEST_F(MorvekServicePolicy, AConnectionMadeByAnUnsignedProgramStaysRefusedAfterItExecs) {
  const std::string sleeper = root_.SignedCopy("/bin/sleep", "signed-sleep", Identity::kMaker, true);
  Listen(Daemon::kSigned);
  HeldChecks held(*delegate_);
  listener_->setDelegate(&held);

  // Everything the children use is made before they fork: they make only system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Platform::Xpc::ServiceSocketPath(Morvekd::kMorvekServiceName);
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const std::vector<std::uint8_t> request = Platform::Xpc::EncodeFrame(Morvekd::kStatisticsSelector);
  int execNow[2], talkNow[2], heard[2];
  ASSERT_EQ(::pipe2(execNow, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(talkNow, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  std::string seconds = "600";
  char* const argv[] = {const_cast<char*>(sleeper.c_str()), seconds.data(), nullptr};
  const pid_t connector = ::fork();
  ASSERT_GE(connector, 0);
  if (connector == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (::fork() == 0) {  // the child that keeps the connection and talks on it later
      char go = 0;
      if (::read(talkNow[0], &go, 1) != 1) ::_exit(3);
      (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char reply[256];
      const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
      if (got > 0) (void)!::write(heard[1], reply, static_cast<std::size_t>(got));
      ::_exit(0);
    }
    char go = 0;
    if (::read(execNow[0], &go, 1) != 1) ::_exit(4);
    ::execve(argv[0], argv, environ);
    ::_exit(5);
  }
  for (int fd : {execNow[0], talkNow[0], heard[1]}) ::close(fd);

  EXPECT_TRUE(held.WaitForPeer(connector)) << "the service never saw the connection";
  ASSERT_EQ(::write(execNow[1], "x", 1), 1);
  const std::string exe = "/proc/" + std::to_string(connector) + "/exe";
  std::error_code error;
  for (int i = 0; i < 6000 && std::filesystem::read_symlink(exe, error) != sleeper; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::filesystem::read_symlink(exe, error), sleeper) << "the connecting process never exec'd";
  held.Release();
  ASSERT_EQ(::write(talkNow[1], "x", 1), 1);
  std::string served;
  char chunk[256];
  ssize_t got = 0;
  while (Readable(heard[0]) && (got = ::read(heard[0], chunk, sizeof chunk)) > 0) served.append(chunk, got);
  EXPECT_EQ(served, "") << "the unsigned program's child was served";
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("XPC client's code signing could not be verified. (")) << lines[0];

  ::kill(connector, SIGKILL);
  ::waitpid(connector, nullptr, 0);
  for (int fd : {execNow[1], talkNow[1], heard[0]}) ::close(fd);
  listener_->invalidate();  // before `held` goes
}

// A stop of the service abandons the checks under way: their peers are cut off unjudged, and no check
// reports what it met only because it gave up (a maker's client logged as not signed by the maker, or as
// unverifiable once the cut-off peer has gone).
TEST_F(MorvekServicePolicy, ChecksAbandonedByAStopLogNoVerdict) {
  std::string client = root_.SignedCopy(kStatsClient, "client", Identity::kMaker, true);
  Listen(Daemon::kSigned);
  HeldChecks held(*delegate_);
  listener_->setDelegate(&held);
  std::string option = "--timeout-ms", timeout = "60000";
  char* const argv[] = {client.data(), option.data(), timeout.data(), nullptr};
  const pid_t peer = ::fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  EXPECT_TRUE(held.WaitForPeer(peer)) << "the service never saw the connection";
  listener_->invalidate();
  int status = 0;
  ASSERT_EQ(::waitpid(peer, &status, 0), peer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the peer was not cut off unserved: " << status;
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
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
  EXPECT_EQ(Morvekd::codeSigningInfo({::getpid(), 0, 0, {}}).error().code, -67065) << "wrong start time";
}

}  // namespace
