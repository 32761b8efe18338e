#include "Source/Engine/Update/DownloadState.h"
#include "Source/Engine/Update/SensorUpdate.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace Actors::Update {
namespace {

constexpr std::uint32_t kPkgEvent = 0x100004DF;    // base id 1247
constexpr std::uint32_t kOtherEvent = 0x10000123;

Completion Done(std::uint32_t cookie, std::uint32_t type, std::string_view name, std::int32_t status = 0) {
  return Completion{cookie, type, status, name};
}

TEST(DownloadState, GenerationWordsAreNeverZeroAndWrap) {
  ManifestProcessorState p(0);
  const std::uint32_t ids[] = {kPkgEvent};
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 300; ++i) seen.push_back(p.Begin(ids));
  EXPECT_EQ(seen[0], 1u);
  EXPECT_EQ(seen[254], 255u);
  EXPECT_EQ(seen[255], 1u) << "counter 0 with index 0 would make the word 0";
  for (std::uint32_t g : seen) EXPECT_NE(g, 0u);
  ManifestProcessorState q(1);
  EXPECT_EQ(q.Begin(ids), 0x101u);
  EXPECT_EQ(p.Begin({}), 0u) << "no requested file: nothing pending";
  std::optional<DownloadState> finished;
  EXPECT_EQ(p.Complete(Done(MakeCookie(seen.back(), 0), kPkgEvent, "x"), &finished), STATUS_UNSUCCESSFUL);
}

TEST(DownloadState, CompletionsFinishTheStateOnce) {
  ManifestProcessorState p(0);
  const std::uint32_t ids[] = {kOtherEvent, kPkgEvent};
  const std::uint32_t g = p.Begin(ids);
  std::optional<DownloadState> finished;
  // Mismatched event type and a missing name leave the entry pending.
  EXPECT_EQ(p.Complete(Done(MakeCookie(g, 1), kOtherEvent, "wrong"), &finished), STATUS_SUCCESS);
  EXPECT_EQ(p.Complete(Completion{MakeCookie(g, 1), kPkgEvent, 0, std::nullopt}, &finished), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p.Complete(Done(MakeCookie(g, 1), kPkgEvent, std::string(520, 'n')), &finished), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p.Complete(Done(MakeCookie(g, 1), kPkgEvent, "Qv_123.pkgenc"), &finished), STATUS_SUCCESS);
  // A duplicate is ignored and changes nothing.
  EXPECT_EQ(p.Complete(Done(MakeCookie(g, 1), kPkgEvent, "Qv_999.pkgenc"), &finished), STATUS_SUCCESS);
  EXPECT_FALSE(finished);
  EXPECT_EQ(p.Complete(Done(MakeCookie(g, 2), kOtherEvent, "x"), &finished), STATUS_UNSUCCESSFUL)
      << "ordinal out of range";
  EXPECT_EQ(p.Complete(Completion{MakeCookie(g, 0), kOtherEvent, std::nullopt, "a"}, &finished), STATUS_UNSUCCESSFUL)
      << "missing status";
  EXPECT_EQ(p.Complete(Done(MakeCookie(g, 0), kOtherEvent, "content.bin"), &finished), STATUS_SUCCESS);
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->entries.size(), 2u);
  EXPECT_EQ(finished->entries[0].fileName, "content.bin");
  EXPECT_EQ(finished->entries[1].fileName, "Qv_123.pkgenc");
  EXPECT_FALSE(p.IsCurrent(g)) << "the state was handed out";
}

TEST(DownloadState, StaleCookieAndFailedDownload) {
  ManifestProcessorState p(0);
  const std::uint32_t ids[] = {kPkgEvent};
  const std::uint32_t old = p.Begin(ids);
  const std::uint32_t current = p.Begin(ids);
  std::optional<DownloadState> finished;
  EXPECT_EQ(p.Complete(Done(MakeCookie(old, 0), kPkgEvent, "a"), &finished), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(p.IsCurrent(current));
  EXPECT_FALSE(p.IsCurrent(old));
  EXPECT_EQ(p.Complete(Done(MakeCookie(current, 0), kPkgEvent, "a", -1), &finished), STATUS_SUCCESS);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(p.IsCurrent(current)) << "a failed download abandons the update";
  p.Abandon(current);
  EXPECT_EQ(ProcessorIndexOfCookie(0x4000000), std::nullopt);
  EXPECT_EQ(ProcessorIndexOfCookie(0x10001), 0);
}

TEST(SensorUpdate, LastPackageEntryIsInstalled) {
  DownloadState state;
  state.entries = {{"Qv_1.pkgenc", kPkgEvent, true}, {"other", kOtherEvent, true}, {"Qv_2.pkgenc", kPkgEvent, true}};
  std::vector<std::string> installed;
  auto perform = [&](std::string_view name) {
    installed.emplace_back(name);
    return NTSTATUS{STATUS_SUCCESS};
  };
  EXPECT_EQ(SensorUpdateDownloaded(state, perform), STATUS_SUCCESS);
  EXPECT_EQ(installed, std::vector<std::string>{"Qv_2.pkgenc"});
  DownloadState none;
  none.entries = {{"other", kOtherEvent, true}};
  EXPECT_EQ(SensorUpdateDownloaded(none, perform), STATUS_NOT_FOUND);
}

// While one update runs a second is refused at once, and once both are back updates run again.
TEST(SensorUpdateConcurrency, OneUpdateAtATime) {
  DownloadState state;
  state.entries = {{"Qv_1.pkgenc", kPkgEvent, true}};
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return SensorUpdateDownloaded(state, [&](std::string_view) {
      entered.count_down();
      released.wait_for(std::chrono::seconds(30));
      return NTSTATUS{STATUS_SUCCESS};
    });
  });
  entered.wait();
  EXPECT_EQ(SensorUpdateDownloaded(state, [](std::string_view) { return NTSTATUS{STATUS_SUCCESS}; }), STATUS_TOO_LATE);
  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), STATUS_SUCCESS);
  EXPECT_EQ(SensorUpdateDownloaded(state, [](std::string_view) { return NTSTATUS{STATUS_UNSUCCESSFUL}; }),
            STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace Actors::Update
