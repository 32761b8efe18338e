#include "Platform/IORegistry/IORegistry.h"

#include <sys/epoll.h>

#include <algorithm>
#include <utility>

namespace Platform::IORegistry {

namespace {

bool Matches(const Entry& entry, const std::string& matchingClass) {
  return std::ranges::find(entry.classChain, matchingClass) != entry.classChain.end();
}

}  // namespace

std::shared_ptr<NotificationPort> NotificationPort::Create(std::shared_ptr<ServiceSource> source) {
  if (!source) return nullptr;
  return std::make_shared<NotificationPort>(std::move(source));
}

NotificationPort::NotificationPort(std::shared_ptr<ServiceSource> source) : source_(std::move(source)) {}

NotificationPort::~NotificationPort() {
  std::lock_guard guard(mutex_);
  if (loop_ != nullptr && fdSource_ != 0) loop_->RemoveFd(fdSource_);
}

void NotificationPort::AddToRunLoop(RunLoop& loop) {
  std::lock_guard guard(mutex_);
  if (loop_ != nullptr) return;
  loop_ = &loop;
  if (const int fd = source_->ChangeFd(); fd >= 0) {
    std::weak_ptr<NotificationPort> weak = weak_from_this();
    fdSource_ = loop.AddFd(fd, EPOLLIN, [weak](std::uint32_t) {
      if (auto self = weak.lock()) self->ReadSource();
    });
  }
  // Services queued while the port was off its loop.
  if (std::ranges::any_of(registrations_, [](const auto& r) { return r.second.armed && !r.second.queued.empty(); })) {
    PostFlushLocked();
  }
}

void NotificationPort::RemoveFromRunLoop(RunLoop& loop) {
  RunLoop::SourceId fdSource = 0;
  {
    std::lock_guard guard(mutex_);
    if (loop_ != &loop) return;
    fdSource = std::exchange(fdSource_, 0);
    loop_ = nullptr;
    flushPosted_ = false;
  }
  // Outside the lock: from another thread RemoveFd waits for a read in progress, which takes it.
  if (fdSource != 0) loop.RemoveFd(fdSource);
}

std::expected<IteratorHandle, KernReturn> NotificationPort::AddMatchingNotification(NotificationType type,
                                                                                    std::string_view matchingClass,
                                                                                    NotificationCallback callback,
                                                                                    void* refcon) {
  if (callback == nullptr || matchingClass.empty()) return std::unexpected(kIOReturnBadArgument);
  Registration registration{type, std::string(matchingClass), callback, refcon, {}, false};
  if (type == NotificationType::kPublish) {
    for (Entry& entry : source_->Present()) {
      if (Matches(entry, registration.matchingClass)) {
        registration.queued.push_back(std::make_shared<const Entry>(std::move(entry)));
      }
    }
  }
  std::lock_guard guard(mutex_);
  if (nextHandle_ == 0) return std::unexpected(kIOReturnNoResources);
  const IteratorHandle handle = nextHandle_++;
  registrations_.emplace(handle, std::move(registration));
  return handle;
}

Service NotificationPort::IteratorNext(IteratorHandle iterator) {
  std::lock_guard guard(mutex_);
  auto found = registrations_.find(iterator);
  if (found == registrations_.end()) return nullptr;
  Registration& registration = found->second;
  if (registration.queued.empty()) {
    registration.armed = true;
    return nullptr;
  }
  Service next = std::move(registration.queued.front());
  registration.queued.pop_front();
  return next;
}

void NotificationPort::ReleaseIterator(IteratorHandle iterator) {
  std::lock_guard guard(mutex_);
  registrations_.erase(iterator);
}

void NotificationPort::Deliver(Change change) {
  auto service = std::make_shared<const Entry>(std::move(change.entry));
  std::lock_guard guard(mutex_);
  // Queued on the registrations there now; one made later does not see it.
  bool queued = false;
  for (auto& [handle, registration] : registrations_) {
    if (registration.type == change.type && Matches(*service, registration.matchingClass)) {
      registration.queued.push_back(service);
      queued = true;
    }
  }
  if (queued && loop_ != nullptr) PostFlushLocked();
}

void NotificationPort::ReadSource() {
  for (Change& change : source_->ReadChanges()) Deliver(std::move(change));
}

void NotificationPort::PostFlushLocked() {
  if (flushPosted_) return;
  flushPosted_ = true;
  std::weak_ptr<NotificationPort> weak = weak_from_this();
  loop_->PerformBlock([weak] {
    if (auto self = weak.lock()) self->Flush();
  });
}

void NotificationPort::Flush() {
  std::vector<std::pair<NotificationCallback, std::pair<void*, IteratorHandle>>> calls;
  {
    std::lock_guard guard(mutex_);
    if (loop_ == nullptr || RunLoop::Current() != loop_) return;  // removed meanwhile: changes wait
    flushPosted_ = false;
    for (auto& [handle, registration] : registrations_) {
      if (registration.armed && !registration.queued.empty()) {
        registration.armed = false;
        calls.push_back({registration.callback, {registration.refcon, handle}});
      }
    }
  }
  for (const auto& [callback, target] : calls) {
    {
      // A callback may release another registration: call only those still there.
      std::lock_guard guard(mutex_);
      if (!registrations_.contains(target.second)) continue;
    }
    callback(target.first, target.second);
  }
}

}  // namespace Platform::IORegistry
