#include "Source/EventSources/DiskArbitration/DiskArbitrationManager.h"

#include <algorithm>

namespace DA = Platform::DiskArbitration;

namespace {

// How many callbacks of any manager the calling thread is inside: a stop from within a callback must
// not wait for the callback that called it.
thread_local int t_callbackDepth = 0;

const DA::Url* VolumePath(const DA::Description& description) {
  auto found = description.find(DA::Key::kVolumePath);
  return found == description.end() ? nullptr : std::get_if<DA::Url>(&found->second);
}

}  // namespace

DiskArbitrationManager::DiskArbitrationManager()
    : DiskArbitrationManager(DA::CreateSession(), Platform::RunLoop::Main()) {}

DiskArbitrationManager::DiskArbitrationManager(std::shared_ptr<DA::Session> session, Platform::RunLoop& runLoop)
    : session_(std::move(session)), runLoop_(runLoop) {}

DiskArbitrationManager::~DiskArbitrationManager() {
  // The session holds this object as the callbacks' context: it must not outlive the registrations.
  if (started_) (void)stop();
}

std::expected<void, NSError> DiskArbitrationManager::start() {
  if (!session_ || started_) return {};
  reconcile();
  session_->scheduleWithRunLoop(runLoop_);
  session_->registerDiskAppearedCallback(&mountCallback, this);
  session_->registerDiskDisappearedCallback(&unmountCallback, this);
  session_->registerDiskDescriptionChangedCallback({std::string(DA::Key::kVolumePath)}, &descriptionChangedCallback,
                                                   this);
  started_ = true;
  return {};
}

std::expected<void, NSError> DiskArbitrationManager::stop() {
  if (!session_ || !started_) return {};
  session_->unscheduleFromRunLoop(runLoop_);
  session_->unregisterCallback(reinterpret_cast<const void*>(&mountCallback), this);
  session_->unregisterCallback(reinterpret_cast<const void*>(&unmountCallback), this);
  session_->unregisterCallback(reinterpret_cast<const void*>(&descriptionChangedCallback), this);
  started_ = false;
  if (t_callbackDepth == 0) callbackGroup_.Wait();
  return {};
}

std::map<std::string, std::string> DiskArbitrationManager::knownMountPoints() const {
  std::map<std::string, std::string> points;
  for (const auto& [identity, known] : knownMounts_) points.emplace(identity, known.url.path);
  return points;
}

namespace {

template <class Fn>
void InCallback(Platform::Dispatch::Group& group, Fn&& fn) {
  group.Enter();
  ++t_callbackDepth;
  fn();
  --t_callbackDepth;
  group.Leave();
}

}  // namespace

void DiskArbitrationManager::mountCallback(const DA::Disk& disk, void* context) {
  if (context == nullptr) return;
  auto* self = static_cast<DiskArbitrationManager*>(context);
  InCallback(self->callbackGroup_, [&] { self->handleDiskAppeared(disk); });
}

void DiskArbitrationManager::unmountCallback(const DA::Disk& disk, void* context) {
  if (context == nullptr) return;
  auto* self = static_cast<DiskArbitrationManager*>(context);
  InCallback(self->callbackGroup_, [&] { self->handleDiskDisappeared(disk); });
}

void DiskArbitrationManager::descriptionChangedCallback(const DA::Disk& disk, const std::vector<std::string>& keys,
                                                        void* context) {
  if (context == nullptr) return;
  auto* self = static_cast<DiskArbitrationManager*>(context);
  InCallback(self->callbackGroup_, [&] { self->handleDescriptionChange(disk, keys); });
}

void DiskArbitrationManager::handleDiskAppeared(const DA::Disk& disk) {
  const auto& description = disk.copyDescription();
  if (!description) return;
  const DA::Url* url = VolumePath(*description);
  if (url == nullptr) return;  // not mounted
  handleDiskMounted(disk, *description, *url);
}

void DiskArbitrationManager::handleDiskMounted(const DA::Disk& disk, const DA::Description& description,
                                               const DA::Url& url) {
  if (knownMounts_.contains(disk.identity())) return;
  knownMounts_.emplace(disk.identity(), KnownMount{url, description});
  if (diskDidMount) diskDidMount(disk, DiskInfo{description});
}

void DiskArbitrationManager::handleDiskDisappeared(const DA::Disk& disk) {
  const auto& description = disk.copyDescription();
  if (!description) return;
  if (!knownMounts_.contains(disk.identity())) return;
  forget(disk.identity(), *description);
}

void DiskArbitrationManager::forget(const std::string& identity, DA::Description description) {
  auto known = knownMounts_.find(identity);
  // The unmount carries the last mount point when the description no longer has one.
  description.try_emplace(std::string(DA::Key::kVolumePath), known->second.url);
  knownMounts_.erase(known);
  if (diskDidUnmount) diskDidUnmount(DiskInfo{std::move(description)});
}

void DiskArbitrationManager::handleDescriptionChange(const DA::Disk& disk, const std::vector<std::string>& keys) {
  const auto& description = disk.copyDescription();
  if (!description) return;
  if (std::ranges::find(keys, DA::Key::kVolumePath) == keys.end()) return;
  const DA::Url* url = VolumePath(*description);
  if (url == nullptr) {
    handleDiskDisappeared(disk);
  } else {
    handleDiskMounted(disk, *description, *url);
  }
}

void DiskArbitrationManager::reconcile() {
  if (knownMounts_.empty()) return;
  std::map<std::string, DA::Url> mounted;
  std::vector<std::string> unreadable;  // present, but whether still mounted is not known: kept
  for (const DA::Disk& disk : session_->copyPresentDisks()) {
    const auto& description = disk.copyDescription();
    if (!description) {
      unreadable.push_back(disk.identity());
    } else if (const DA::Url* url = VolumePath(*description)) {
      mounted.emplace(disk.identity(), *url);
    }
  }
  std::vector<std::string> gone;
  for (const auto& [identity, known] : knownMounts_) {
    if (std::ranges::find(unreadable, identity) != unreadable.end()) continue;
    auto now = mounted.find(identity);
    if (now == mounted.end() || now->second != known.url) gone.push_back(identity);
  }
  for (const std::string& identity : gone) {
    // The description of the mount, whose mount point is the one that went away.
    DA::Description description = knownMounts_.at(identity).description;
    description.erase(std::string(DA::Key::kVolumePath));
    forget(identity, std::move(description));
  }
}
