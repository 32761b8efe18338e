// The packet-filter library against the simulator's filter: reading, replacing the anchor's rules in
// one transaction, the enabler's token, and the files it keeps.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "CoreUtils/QVMLogging.h"
#include "Source/Actors/Firewall/Pf/PfConvert.h"
#include "Source/Actors/Firewall/Pf/PfEnabler.h"
#include "Source/Actors/Firewall/Pf/PfRules.h"
#include "Tests/Source/Actors/Firewall/PfFixture.h"
#include "Tests/Support/FifoWait.h"

namespace FirewallTest {
namespace {

constexpr const char* kAnchor = "com.quorvantine";

std::vector<_NPM_RULE> TwoRules() {
  _NPM_RULE web = MakeNpmRule(kNpmDirectionIn, kNpmActionAllow);
  web.protocol = 6;
  web.local.port = htons(80);
  web.localPortEnd = htons(80);
  web.localPrefix = 24;
  _NPM_RULE all = MakeNpmRule(kNpmDirectionBoth, kNpmActionBlock);
  return {web, all};
}

TEST_F(PfTest, SetRulesCommitsTheRulesPersistsThemAndEnablesWithOneToken) {
  PfctlAnswers("pass in proto tcp to port 80\nblock all\n");
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);

  const auto anchor = pf_->Rules(kAnchor);
  ASSERT_TRUE(anchor.has_value());
  ASSERT_EQ(anchor->size(), 2u);
  const Pf::pf_rule& web = (*anchor)[0].rule;
  EXPECT_EQ(web.action, Pf::kActionPass);
  EXPECT_EQ(web.dst.port[0], htons(80)) << "an inbound rule's local side is the destination";
  EXPECT_EQ(web.dst.port[1], htons(80));
  EXPECT_EQ(web.dst.port_op, 9);
  EXPECT_EQ(web.dst.mask[2], 0xFF);
  EXPECT_EQ(web.dst.mask[3], 0x00);
  EXPECT_EQ((*anchor)[1].rule.action, Pf::kActionDrop);

  EXPECT_TRUE(pf_->Running());
  EXPECT_EQ(pf_->Tokens().size(), 1u);
  EXPECT_EQ(pf_->StateClears(), 1u);
  EXPECT_EQ(ReadText(AnchorFile()), "pass in proto tcp to port 80\nblock all\n");
  const auto calls = PfctlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "-qa com.quorvantine -sr");
  EXPECT_EQ(calls[1], "-f " + (root_ / "etc/pf.conf")) << "the enabler's first use hooks the anchor in";
  EXPECT_TRUE(Logged("PF Enabled"));
  EXPECT_TRUE(Logged("Finished setting 2 rules"));

  // Enabling again keeps the one token.
  ASSERT_EQ(::Pf::SetRules(1, rules.data()), STATUS_SUCCESS);
  EXPECT_EQ(pf_->Tokens().size(), 1u);
  EXPECT_TRUE(Logged("PF already enabled"));
}

TEST_F(PfTest, SetRulesWithNoRulesCommitsAnEmptyAnchorAndGivesBackTheHeldToken) {
  const auto rules = TwoRules();
  PfctlAnswers("block all\n");
  ASSERT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);
  ASSERT_TRUE(pf_->Running());
  // The reference that stands for the token is the only one left: no caller holds the enabler.
  EXPECT_EQ(::Pf::PfEnabler::ReferenceCount(), 1u);

  PfctlAnswers("");
  ASSERT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(pf_->Rules(kAnchor)->size(), 0u);
  EXPECT_FALSE(pf_->Running()) << "the token from the enable was given back";
  EXPECT_TRUE(pf_->Tokens().empty());
  EXPECT_EQ(ReadText(AnchorFile()), "");
  EXPECT_TRUE(LoggedStartingWith("Stopped PF. Token=1 Refcount=0"));
  EXPECT_EQ(::Pf::PfEnabler::ReferenceCount(), 0u) << "nothing keeps the enabler once the token is back";
}

TEST_F(PfTest, AnotherStartOfTheFilterKeepsItRunningAfterOurDisable) {
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);
  // Another process's start (as pfctl -E would take one).
  std::vector<std::uint8_t> out;
  const std::uint64_t zero = 0;
  ASSERT_EQ(pf_->Handle(Pf::DIOCSTARTREF, {reinterpret_cast<const std::uint8_t*>(&zero), 8}, out), 0);
  ASSERT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(pf_->Running());
  EXPECT_EQ(pf_->Tokens().size(), 1u);
  EXPECT_TRUE(LoggedStartingWith("Stopped PF. Token=1 Refcount=1"));
}

TEST_F(PfTest, AFailedDisableKeepsTheTokenForTheNextOne) {
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);
  pf_->FailRequest(Pf::DIOCSTOPREF, EIO);
  EXPECT_EQ(::Pf::SetRules(0, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(pf_->Running());
  EXPECT_TRUE(LoggedStartingWith("Failed to stop PF: "));
  EXPECT_EQ(::Pf::PfEnabler::ReferenceCount(), 1u) << "one reference for the token, no more";
  ASSERT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(pf_->Running());
  EXPECT_EQ(::Pf::PfEnabler::ReferenceCount(), 0u);
}

TEST_F(PfTest, AFilterAlreadyStoppedCountsAsDisabled) {
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(1, rules.data()), STATUS_SUCCESS);
  std::vector<std::uint8_t> out;
  Pf::pfioc_remove_token remove{1, 0};
  ASSERT_EQ(pf_->Handle(Pf::DIOCSTOPREF, {reinterpret_cast<const std::uint8_t*>(&remove), sizeof remove}, out), 0);
  EXPECT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(Logged("PF is already disabled"));
  EXPECT_EQ(::Pf::PfEnabler::ReferenceCount(), 0u);
}

TEST_F(PfTest, AFailingAdditionRollsBackAndTheAnchorKeepsItsRules) {
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(1, rules.data()), STATUS_SUCCESS);
  const auto before = pf_->Rules(kAnchor);
  const auto callsBefore = PfctlCalls().size();

  std::vector<_NPM_RULE> three{rules[1], rules[1], rules[1]};
  pf_->FailRequest(Pf::DIOCADDRULE, EINVAL, 1);  // the second addition
  EXPECT_EQ(::Pf::SetRules(3, three.data()), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(pf_->Rules(kAnchor)->size(), 1u);
  EXPECT_EQ(pf_->Rules(kAnchor)->front().rule.action, before->front().rule.action);
  EXPECT_TRUE(LoggedStartingWith("Failed to add rule: "));
  EXPECT_TRUE(LoggedStartingWith("Aborted transaction ticket="));
  EXPECT_EQ(PfctlCalls().size(), callsBefore) << "nothing persisted";

  // The transaction is gone: a later one goes through.
  EXPECT_EQ(::Pf::SetRules(3, three.data()), STATUS_SUCCESS);
  EXPECT_EQ(pf_->Rules(kAnchor)->size(), 3u);
}

TEST_F(PfTest, AFailingCommitOrBeginLeavesTheAnchorAsItWas) {
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);
  for (const unsigned long request : {Pf::DIOCXCOMMIT, Pf::DIOCXBEGIN, Pf::DIOCBEGINADDRS}) {
    pf_->FailRequest(request, EBUSY);
    EXPECT_EQ(::Pf::SetRules(1, rules.data()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pf_->Rules(kAnchor)->size(), 2u);
  }
  EXPECT_TRUE(LoggedStartingWith("Failed to commit transaction: "));
  EXPECT_TRUE(LoggedStartingWith("Failed to begin transaction: "));
  EXPECT_TRUE(LoggedStartingWith("Failed to get pool ticket: "));
}

TEST_F(PfTest, AFailedListingLeavesTheAnchorFileAsItWas) {
  const auto rules = TwoRules();
  PfctlAnswers("block all\n");
  ASSERT_EQ(::Pf::SetRules(1, rules.data()), STATUS_SUCCESS);
  PfctlAnswers("half a listi", 1);
  EXPECT_EQ(::Pf::SetRules(2, rules.data()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ReadText(AnchorFile()), "block all\n");
  EXPECT_TRUE(Logged("pfctl failed with exit status 1"));
  EXPECT_FALSE(fs::exists(AnchorFile() + ".tmp")) << "no temporary left behind";
}

TEST_F(PfTest, AMissingAnchorGivesNoRules) {
  std::uint32_t count = 7;
  void* rules = reinterpret_cast<void*>(1);
  ASSERT_EQ(::Pf::GetRules(&count, &rules, ::Pf::kPfRequestQvAnchor), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rules, nullptr);
  ::Pf::FreeRules(rules);
}

TEST_F(PfTest, TheWholeRulesetIsReadThroughItsAnchorsKeepingPassAndDrop) {
  pf_->SetRules("", {MakePfRule(Pf::kAfInet, Pf::kActionPass, 1), AnchorCall(kAnchor),
                     MakePfRule(Pf::kAfInet, Pf::kActionScrub, 0), AnchorCall("missing")});
  pf_->SetRules(kAnchor, {MakePfRule(Pf::kAfInet6, Pf::kActionDrop, 2, 58), AnchorCall("com.quorvantine/_1")});
  pf_->SetRules("com.quorvantine/_1", {MakePfRule(Pf::kAfInet, Pf::kActionDrop, 0, 17)});

  std::uint32_t count = 0;
  void* raw = nullptr;
  ASSERT_EQ(::Pf::GetRules(&count, &raw, ::Pf::kPfRequestAll), STATUS_SUCCESS);
  ASSERT_EQ(count, 3u) << "the scrub rule and the anchor rules are not rules of their own";
  const auto* rules = static_cast<const Pf::pf_rule*>(raw);
  EXPECT_EQ(rules[0].action, Pf::kActionPass);
  EXPECT_EQ(rules[1].proto, 58);
  EXPECT_EQ(rules[2].proto, 17) << "the anonymous anchor is read by its last component";
  ::Pf::FreeRules(raw);

  void* converted = nullptr;
  ASSERT_EQ(::Pf::GetRules(&count, &converted, ::Pf::kPfRequestQvAnchor), STATUS_SUCCESS);
  ASSERT_EQ(count, 2u);
  const auto* npm = static_cast<const _NPM_RULE*>(converted);
  EXPECT_EQ(npm[0].action, kNpmActionBlock);
  EXPECT_EQ(npm[0].direction, kNpmDirectionOut);
  EXPECT_EQ(npm[0].protocol, 58);
  EXPECT_EQ(npm[0].flags, kNpmFlagsFromFilter);
  EXPECT_EQ(npm[1].direction, kNpmDirectionBoth);
  ::Pf::FreeRules(converted);
  EXPECT_TRUE(Logged("Finished getting 2 rules"));
}

TEST_F(PfTest, AnAnchorPathTooLongForTheDeviceIsSkipped) {
  // "outer/" and a name of 1023 characters: one more than an anchor field holds.
  pf_->SetRules("", {AnchorCall("outer"), MakePfRule(Pf::kAfInet, Pf::kActionPass, 1)});
  pf_->SetRules("outer", {AnchorCall(std::string(1023, 'a'))});
  std::uint32_t count = 0;
  void* rules = nullptr;
  ASSERT_EQ(::Pf::GetRules(&count, &rules, ::Pf::kPfRequestAll), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  ::Pf::FreeRules(rules);
  EXPECT_TRUE(LoggedStartingWith("Anchor path too long, skipped: "));
}

TEST_F(PfTest, ARulesetChangingWhileReadFailsTheRead) {
  pf_->SetRules("", {MakePfRule(Pf::kAfInet, Pf::kActionPass, 1)});
  pf_->FailRequest(Pf::DIOCGETRULE, EBUSY);
  std::uint32_t count = 0;
  void* rules = nullptr;
  EXPECT_EQ(::Pf::GetRules(&count, &rules, ::Pf::kPfRequestAll), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(LoggedStartingWith("Failed to get rule i=0: "));
  pf_->FailRequest(Pf::DIOCGETRULES, EPERM);
  EXPECT_EQ(::Pf::GetRules(&count, &rules, ::Pf::kPfRequestAll), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(LoggedStartingWith("Failed to start getting rules: "));
}

TEST_F(PfTest, WithoutTheDeviceNothingOpens) {
  simulator_->Unpublish(Pf::kServiceName);
  std::uint32_t count = 0;
  void* rules = nullptr;
  EXPECT_EQ(::Pf::GetRules(&count, &rules, ::Pf::kPfRequestAll), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(::Pf::IsEnabled());
  const auto two = TwoRules();
  EXPECT_EQ(::Pf::SetRules(2, two.data()), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(LoggedStartingWith("Failed to initialize PF controller: "));
}

TEST_F(PfTest, IsEnabledFollowsTheFilter) {
  EXPECT_FALSE(::Pf::IsEnabled());
  const auto rules = TwoRules();
  ASSERT_EQ(::Pf::SetRules(1, rules.data()), STATUS_SUCCESS);
  EXPECT_TRUE(::Pf::IsEnabled());
  EXPECT_TRUE(Logged("Current PF state = 1"));
  pf_->FailRequest(Pf::DIOCGETSTATUS, EPERM);
  EXPECT_FALSE(::Pf::IsEnabled());
  EXPECT_TRUE(LoggedStartingWith("Failed to check status of PF: "));
}

// --- the shared enabler and the files it puts in place

TEST_F(PfTest, TheEnablerAddsTheAnchorLinesOnceAndReloads) {
  ASSERT_FALSE(fs::exists(AnchorFile()));
  const std::string original = ReadText(root_ / "etc/pf.conf");
  ::Pf::PfEnabler* enabler = nullptr;
  ASSERT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_SUCCESS);
  ASSERT_NE(enabler, nullptr);
  EXPECT_TRUE(fs::exists(AnchorFile()));
  EXPECT_EQ(ReadText(root_ / "etc/pf.conf"), original + ::Pf::kRootAnchorText);
  EXPECT_EQ(PfctlCalls(), std::vector<std::string>{"-f " + (root_ / "etc/pf.conf")});
  EXPECT_TRUE(Logged("Persisted root anchor"));
  ::Pf::PfEnabler::Release();

  // A new instance finds both in place: nothing is written or reloaded again.
  ASSERT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_SUCCESS);
  EXPECT_EQ(ReadText(root_ / "etc/pf.conf"), original + ::Pf::kRootAnchorText);
  EXPECT_EQ(PfctlCalls().size(), 1u);
  EXPECT_TRUE(Logged("QV already persisted in root anchor"));
  ::Pf::PfEnabler::Release();
  EXPECT_EQ(::Pf::PfEnabler::ReferenceCount(), 0u);
}

TEST_F(PfTest, AConfigurationNamingTheAnchorAnywhereIsLeftAlone) {
  WriteText(AnchorFile(), "");
  const std::string longLine = std::string(505, '#') + " com.quorvantine kept by hand\n";  // past a 511-byte piece
  for (const std::string& text : {std::string("# com.quorvantine lives elsewhere\npass all\n"), longLine}) {
    WriteText(root_ / "etc/pf.conf", text);
    ::Pf::PfEnabler* enabler = nullptr;
    ASSERT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(root_ / "etc/pf.conf"), text);
    ::Pf::PfEnabler::Release();
  }
  EXPECT_TRUE(PfctlCalls().empty()) << "nothing changed, nothing reloaded";
}

TEST_F(PfTest, AFailedInitialisationIsReportedAndTriedAgain) {
  fs::remove(root_ / "etc/pf.conf");
  ::Pf::PfEnabler* enabler = nullptr;
  EXPECT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_ACCESS_DENIED);
  EXPECT_EQ(enabler, nullptr);
  EXPECT_TRUE(LoggedStartingWith("Failed to open "));
  EXPECT_TRUE(Logged("Failed to initialize shared PfEnabler object"));
  WriteText(root_ / "etc/pf.conf", "pass all\n");
  ASSERT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_SUCCESS);
  EXPECT_EQ(ReadText(root_ / "etc/pf.conf"), std::string("pass all\n") + ::Pf::kRootAnchorText);
  ::Pf::PfEnabler::Release();
}

// A disk that fills while the anchor lines are added leaves the configuration as it was: a torn line
// naming the anchor would count as persisted at every later start, and a torn rule would keep the whole
// configuration from loading.
TEST_F(PfTest, ADiskThatFillsWhileTheAnchorIsAddedLeavesTheConfigurationWhole) {
  const std::string original = ReadText(root_ / "etc/pf.conf");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QVMLogging::setLoggingLevel(QVMLogLevel{0});  // the logging queue's threads stayed in the parent
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{original.size() + 8, original.size() + 8};  // room for a few bytes of the anchor
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::Pf::PfEnabler* enabler = nullptr;
    ::_exit(::Pf::PfEnabler::GetSharedInstance(&enabler) == STATUS_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(ReadText(root_ / "etc/pf.conf"), original);

  ::Pf::PfEnabler* enabler = nullptr;
  ASSERT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_SUCCESS) << "the next start adds the lines";
  EXPECT_EQ(ReadText(root_ / "etc/pf.conf"), original + ::Pf::kRootAnchorText);
  ::Pf::PfEnabler::Release();
}

// What stands at the configuration's or the anchor's name and is no regular file is refused at once:
// a FIFO is not waited on, and a link is never written through, so nothing outside the root changes.
TEST_F(PfTest, ALinkOrFifoAtTheConfigurationOrAnchorIsRefusedAndNothingElseWritten) {
  const std::string original = ReadText(root_ / "etc/pf.conf");
  const std::string outside = root_ / "outside";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string fifo;
  };
  const Case cases[] = {
      {"configuration is a link",
       [&] {
         WriteText(outside, "pass all\n");
         fs::remove(root_ / "etc/pf.conf");
         fs::create_symlink(outside, root_ / "etc/pf.conf");
       },
       ""},
      {"anchor is a link leading nowhere",
       [&] {
         fs::remove(outside);
         fs::create_symlink(outside, AnchorFile());
       },
       ""},
      {"configuration is a FIFO",
       [&] {
         fs::remove(root_ / "etc/pf.conf");
         ASSERT_EQ(::mkfifo((root_ / "etc/pf.conf").c_str(), 0600), 0);
       },
       root_ / "etc/pf.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(outside);
    fs::remove(AnchorFile());
    fs::remove(root_ / "etc/pf.conf");
    WriteText(root_ / "etc/pf.conf", original);
    c.arrange();
    const bool outsideBefore = fs::exists(outside);
    const std::string outsideText = outsideBefore ? ReadText(outside) : "";
    auto initialised = std::async(std::launch::async, [] {
      TestSupport::BlockBrokenPipeInThisThread();
      ::Pf::PfEnabler* enabler = nullptr;
      return ::Pf::PfEnabler::GetSharedInstance(&enabler);
    });
    ASSERT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(initialised, c.fifo.empty() ? outside : c.fifo))
        << "the start-up waited on a FIFO";
    EXPECT_EQ(initialised.get(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(fs::exists(outside), outsideBefore) << "a file was made through a link";
    if (outsideBefore) EXPECT_EQ(ReadText(outside), outsideText) << "a file was written through a link";
    EXPECT_TRUE(PfctlCalls().empty());
    while (::Pf::PfEnabler::ReferenceCount() > 0) ::Pf::PfEnabler::Release();
  }
}

TEST_F(PfTest, AFailedReloadFailsTheInitialisation) {
  PfctlAnswers("", 1);
  ::Pf::PfEnabler* enabler = nullptr;
  EXPECT_EQ(::Pf::PfEnabler::GetSharedInstance(&enabler), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Logged("Failed to reload root ruleset"));

  // SetRules commits and persists, then cannot take the enabler: the filter is not started.
  PfctlAnswers("", 0);
  fs::remove(root_ / "etc/pf.conf");
  const auto rules = TwoRules();
  EXPECT_EQ(::Pf::SetRules(1, rules.data()), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(LoggedStartingWith("Could not register with PF: "));
  EXPECT_FALSE(pf_->Running());
}

// Replacements from several threads at once (the kernel support daemon serves requests in parallel):
// each one ends whole or not at all, and the filter holds at most this process's one token.
class PfConcurrencyTest : public PfTest {};

TEST_F(PfConcurrencyTest, ConcurrentReplacementsLeaveOneWholeRulesetAndOneToken) {
  const auto rules = TwoRules();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::vector<_NPM_RULE> mine(static_cast<std::size_t>(t + 1), rules[0]);
        (void)::Pf::SetRules(static_cast<std::uint32_t>(mine.size()), mine.data());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto anchor = pf_->Rules(kAnchor);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_GE(anchor->size(), 1u);
  EXPECT_LE(anchor->size(), 4u);
  EXPECT_LE(pf_->Tokens().size(), 1u);
  ASSERT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(pf_->Running());
}

// A replacement racing a clearing (the kernel may send both at once): whichever ends last decides both
// the anchor and the filter's state. Never rules in the anchor with the filter stopped, nor an empty
// anchor with this process's start still held.
TEST_F(PfConcurrencyTest, AReplacementRacingAClearingLeavesTheFilterStateMatchingTheAnchor) {
  const auto rules = TwoRules();
  for (int round = 0; round < 12; ++round) {
    std::barrier start(2);
    std::thread clearing([&] {
      start.arrive_and_wait();
      EXPECT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
    });
    std::thread replacing([&] {
      start.arrive_and_wait();
      EXPECT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);
    });
    clearing.join();
    replacing.join();
    const auto anchor = pf_->Rules(kAnchor);
    ASSERT_TRUE(anchor.has_value());
    ASSERT_TRUE(anchor->size() == 0 || anchor->size() == 2) << "round " << round;
    ASSERT_EQ(!anchor->empty(), pf_->Running()) << "round " << round << ": " << anchor->size() << " rules";
    ASSERT_EQ(pf_->Tokens().size(), anchor->empty() ? 0u : 1u) << "round " << round;
  }
}

// Replacements, clearings and readers on several threads while the device fails one request in a few:
// nothing crashes or leaks, at most one start is held, and a clean replacement and clearing afterwards
// leave the filter exactly as they say.
TEST_F(PfConcurrencyTest, ReadersAndWritersOverAFailingDeviceRecover) {
  const auto rules = TwoRules();
  const unsigned long requests[] = {Pf::DIOCXBEGIN,  Pf::DIOCADDRULE,  Pf::DIOCXCOMMIT, Pf::DIOCGETRULES,
                                    Pf::DIOCGETRULE, Pf::DIOCSTARTREF, Pf::DIOCSTOPREF, Pf::DIOCBEGINADDRS};
  std::atomic<bool> stop{false};
  // About one request in five fails: a new failure is armed each time five more requests came.
  std::thread faults([&] {
    std::size_t armedAt = 0;
    for (std::uint32_t i = 0; !stop.load();) {
      const std::size_t seen = pf_->Requests().size();
      if (seen < armedAt + 5) {
        std::this_thread::yield();
        continue;
      }
      armedAt = seen;
      pf_->FailRequest(requests[i % std::size(requests)], i % 2 == 0 ? EBUSY : EINVAL, i % 3);
      ++i;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t == 3) {
          for (const std::uint32_t type : {::Pf::kPfRequestQvAnchor, ::Pf::kPfRequestAll}) {
            std::uint32_t count = 0;
            void* read = nullptr;
            if (NT_SUCCESS(::Pf::GetRules(&count, &read, type)) && type == ::Pf::kPfRequestQvAnchor) {
              EXPECT_TRUE(count == 0 || count == 1 || count == 2) << count;
            }
            ::Pf::FreeRules(read);
          }
          (void)::Pf::IsEnabled();
        } else {
          const std::uint32_t count = (t + i) % 3 == 0 ? 0u : static_cast<std::uint32_t>(1 + t % 2);
          (void)::Pf::SetRules(count, count == 0 ? nullptr : rules.data());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stop.store(true);
  faults.join();
  EXPECT_LE(pf_->Tokens().size(), 1u);

  pf_->ClearFailures();
  ASSERT_EQ(::Pf::SetRules(2, rules.data()), STATUS_SUCCESS);
  EXPECT_EQ(pf_->Rules(kAnchor)->size(), 2u);
  EXPECT_TRUE(pf_->Running());
  EXPECT_EQ(pf_->Tokens().size(), 1u);
  ASSERT_EQ(::Pf::SetRules(0, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(pf_->Rules(kAnchor)->empty());
  EXPECT_FALSE(pf_->Running());
  EXPECT_TRUE(pf_->Tokens().empty());
}

}  // namespace
}  // namespace FirewallTest
