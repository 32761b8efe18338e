// UnloadSensor: answers first, waits 10 seconds, then either runs the control tool's uninstall (mode 2)
// or unloads the kernel extensions and boots both daemons out (mode 1), and ends the process.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/Execute.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/RequestFields.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"
#include "Source/SSLDaemon/Kext/KextHandler.h"

namespace {

constexpr std::uint32_t kUnloadRequestLength = 16;
constexpr std::uint32_t kModeUnload = 1;
constexpr std::uint32_t kModeUninstall = 2;
constexpr std::uint64_t kGraceSeconds = 10;
constexpr int kUninstallTries = 3;

void ExitProcess(int status) { std::exit(status); }
std::atomic<QvdHandlers::ProcessEnd> gProcessEnd{&ExitProcess};

// Whether an unload has ended (or is ending) the process. A second unload that was already in its
// pause does its work too, but must not end the process again: exit from two workers is undefined
// and the second cuts the first one's clean-up short. It waits for the first one's end instead.
// The lock and the condition are never destroyed: exit runs the destructors of static objects, and
// destroying a condition that a second worker waits on blocks for ever, so the process never ended.
struct EndState {
  std::mutex lock;
  std::condition_variable changed;
  bool ending = false;
};

EndState& End() {
  static EndState& state = *new EndState;
  return state;
}

void EndProcessOnce() {
  EndState& end = End();
  {
    std::unique_lock guard(end.lock);
    if (end.ending) {
      end.changed.wait(guard, [&] { return !end.ending; });  // for ever, unless a test resets the seam
      return;
    }
    end.ending = true;
  }
  gProcessEnd.load()(0);
}

}  // namespace

NTSTATUS QvdHandlers::Bootout(const char* label) {
  const char* const argv[] = {kLaunchctl, "bootout", label, nullptr};
  return Execute(1, kBootoutInProgress, argv);
}

void QvdHandlers::SetProcessEnd(ProcessEnd end) {
  gProcessEnd.store(end != nullptr ? end : &ExitProcess);
  EndState& state = End();
  {
    std::lock_guard guard(state.lock);
    state.ending = false;
  }
  state.changed.notify_all();
}

void UnloadSensor(std::int64_t token, const _USERPROTO_COMMON* request) {
  if (request->length != kUnloadRequestLength) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  const auto mode = QvdRequest::View(request).Word(12);
  NTSTATUS status = KextHandler::GetInstance(nullptr);
  if (status != STATUS_SUCCESS) {
    SendResponse(token, status, request);
    return;
  }
  if (!mode || (*mode != kModeUnload && *mode != kModeUninstall)) {
    KextHandler::Release();  // the reference would otherwise outlive a request that did nothing
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  SendResponse(token, STATUS_SUCCESS, request);
  Platform::CurrentClock().SleepFor(Platform::TicksFromSeconds(kGraceSeconds));

  if (*mode == kModeUninstall) {
    // The uninstall boots this daemon out; in a session of its own it is not stopped with it.
    ExecuteInNewSession(kUninstallTries, 0, QvdHandlers::s_UninstallSensor);
  } else {
    KextHandler::UnloadSensor();
    status = QvdHandlers::Bootout(QvdHandlers::kMorvekdLabel);
    if (status != STATUS_SUCCESS) QVM_LOG_ERROR("Failed to stop morvekd: %w", status);
    status = QvdHandlers::Bootout(QvdHandlers::kUserDaemonLabel);
    if (status != STATUS_SUCCESS) QVM_LOG_ERROR("Failed to stop QvDaemon: %w", status);
  }
  KextHandler::Release();
  EndProcessOnce();
}

void InstallRequestHandlers() {
  SetRequestHandler(UserProto::kDeleteFile, &DeleteFile);
  SetRequestHandler(UserProto::kRenameFile, &RenameFile);
  SetRequestHandler(UserProto::kLookupName, &LookupName);
  SetRequestHandler(UserProto::kLookupAddress, &LookupAddress);
  SetRequestHandler(UserProto::kMkdir, &MkdirPath);
  SetRequestHandler(UserProto::kUnloadRequest, &UnloadSensor);
  SetRequestHandler(UserProto::kSetContainmentRules, &SetContainmentRules);
  SetRequestHandler(UserProto::kGetContainmentRules, &GetContainmentRules);
  SetRequestHandler(UserProto::kDirectoryListRequest, &GetDirectoryList);
}
