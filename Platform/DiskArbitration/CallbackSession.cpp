#include "Platform/DiskArbitration/CallbackSession.h"

#include <algorithm>

namespace Platform::DiskArbitration {

void CallbackSession::scheduleWithRunLoop(RunLoop& loop) {
  {
    std::lock_guard guard(mutex_);
    loop_ = &loop;
    if (!pending_.empty()) PostFlushLocked();
  }
  DidSchedule(loop);
}

void CallbackSession::unscheduleFromRunLoop(RunLoop& loop) {
  WillUnschedule(loop);
  std::lock_guard guard(mutex_);
  if (loop_ == &loop) {
    loop_ = nullptr;
    // A flush already posted to the old loop finds no loop and leaves the queue alone.
    flushPosted_ = false;
  }
}

void CallbackSession::registerDiskAppearedCallback(DiskAppearedCallback callback, void* context) {
  Register({0, Kind::kAppeared, callback, nullptr, context, {}});
}

void CallbackSession::registerDiskDisappearedCallback(DiskDisappearedCallback callback, void* context) {
  Register({0, Kind::kDisappeared, callback, nullptr, context, {}});
}

void CallbackSession::registerDiskDescriptionChangedCallback(std::vector<std::string> watchedKeys,
                                                             DiskDescriptionChangedCallback callback, void* context) {
  Register({0, Kind::kChanged, nullptr, callback, context, std::move(watchedKeys)});
}

void CallbackSession::Register(Registration registration) {
  // The disks present now are taken before the lock: the session may refresh its view to answer.
  std::vector<Disk> present;
  if (registration.kind == Kind::kAppeared) present = copyPresentDisks();
  std::lock_guard guard(mutex_);
  const std::uint64_t id = nextId_++;
  registration.id = id;
  registrations_.push_back(std::move(registration));
  for (Disk& disk : present) Enqueue({Kind::kAppeared, std::move(disk), {}, {id}});
}

void CallbackSession::unregisterCallback(const void* callback, void* context) {
  std::lock_guard guard(mutex_);
  std::erase_if(registrations_, [&](const Registration& r) { return r.Address() == callback && r.context == context; });
}

std::size_t CallbackSession::RegistrationCount() {
  std::lock_guard guard(mutex_);
  return registrations_.size();
}

bool CallbackSession::IsScheduled() {
  std::lock_guard guard(mutex_);
  return loop_ != nullptr;
}

void CallbackSession::Post(Kind kind, Disk disk, std::vector<std::string> changedKeys) {
  std::lock_guard guard(mutex_);
  std::vector<std::uint64_t> to = TargetsLocked(kind, changedKeys);
  if (to.empty()) return;
  Enqueue({kind, std::move(disk), std::move(changedKeys), std::move(to)});
}

std::vector<std::uint64_t> CallbackSession::TargetsLocked(Kind kind, const std::vector<std::string>& keys) const {
  std::vector<std::uint64_t> targets;
  for (const Registration& r : registrations_) {
    if (r.kind != kind) continue;
    if (kind == Kind::kChanged && !r.watchedKeys.empty() && std::ranges::none_of(keys, [&](const std::string& key) {
          return std::ranges::find(r.watchedKeys, key) != r.watchedKeys.end();
        })) {
      continue;
    }
    targets.push_back(r.id);
  }
  return targets;
}

void CallbackSession::Enqueue(Notification notification) {
  pending_.push_back(std::move(notification));
  if (loop_ != nullptr) PostFlushLocked();
}

void CallbackSession::PostFlushLocked() {
  if (flushPosted_) return;
  flushPosted_ = true;
  std::weak_ptr<CallbackSession> weak = weak_from_this();
  loop_->PerformBlock([weak] {
    if (auto self = weak.lock()) self->Flush();
  });
}

void CallbackSession::Flush() {
  for (;;) {
    Notification next{Kind::kAppeared, Disk({}, {}), {}, {}};
    {
      std::lock_guard guard(mutex_);
      if (loop_ == nullptr || RunLoop::Current() != loop_) return;  // unscheduled meanwhile: keep them
      if (pending_.empty()) {
        flushPosted_ = false;
        return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    Deliver(next);
  }
}

void CallbackSession::Deliver(const Notification& notification) {
  for (std::uint64_t id : notification.to) {
    // A callback may unregister another: look each one up again just before calling it.
    std::optional<Registration> target;
    {
      std::lock_guard guard(mutex_);
      auto found = std::ranges::find(registrations_, id, &Registration::id);
      if (found == registrations_.end()) continue;
      target = *found;
    }
    switch (target->kind) {
      case Kind::kAppeared:
      case Kind::kDisappeared:
        target->diskCallback(notification.disk, target->context);
        break;
      case Kind::kChanged:
        target->changedCallback(notification.disk, notification.keys, target->context);
        break;
    }
  }
}

}  // namespace Platform::DiskArbitration
