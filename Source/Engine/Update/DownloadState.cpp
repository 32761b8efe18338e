#include "Source/Engine/Update/DownloadState.h"

namespace Actors::Update {

std::uint32_t ManifestProcessorState::Begin(std::span<const std::uint32_t> completionEventIds) {
  std::lock_guard guard(lock_);
  state_.reset();
  if (completionEventIds.empty()) return 0;
  counter_ = static_cast<std::uint8_t>(counter_ + 1);
  if (index_ == 0 && counter_ == 0) counter_ = 1;
  generation_ = static_cast<std::uint32_t>(index_) << 8 | counter_;
  DownloadState state;
  state.entries.resize(completionEventIds.size());
  for (std::size_t i = 0; i < completionEventIds.size(); ++i) {
    state.entries[i].completionEventId = completionEventIds[i];
  }
  state_ = std::move(state);
  return generation_;
}

bool ManifestProcessorState::IsCurrent(std::uint32_t generation) {
  std::lock_guard guard(lock_);
  return state_.has_value() && generation_ == generation;
}

void ManifestProcessorState::Abandon(std::uint32_t generation) {
  std::lock_guard guard(lock_);
  if (generation_ == generation) state_.reset();
}

NTSTATUS ManifestProcessorState::Complete(const Completion& completion, std::optional<DownloadState>* finished) {
  std::lock_guard guard(lock_);
  if (!state_ || (completion.cookie >> 16) != generation_) return STATUS_UNSUCCESSFUL;
  const std::size_t ordinal = completion.cookie & 0xFFFF;
  if (!completion.status || ordinal >= state_->entries.size()) return STATUS_UNSUCCESSFUL;
  if (*completion.status < 0) {
    state_.reset();
    return STATUS_SUCCESS;
  }
  DownloadEntry& entry = state_->entries[ordinal];
  if (entry.done || completion.eventType != entry.completionEventId) return STATUS_SUCCESS;
  // The name is checked before the entry counts as done, so a later valid completion can still
  // finish it.
  if (!completion.targetFileName || completion.targetFileName->size() > kMaxTargetNameBytes) {
    return STATUS_UNSUCCESSFUL;
  }
  entry.fileName = std::string(*completion.targetFileName);
  entry.done = true;
  for (const DownloadEntry& e : state_->entries) {
    if (!e.done) return STATUS_SUCCESS;
  }
  *finished = std::move(state_);
  state_.reset();
  return STATUS_SUCCESS;
}

std::optional<std::uint8_t> ProcessorIndexOfCookie(std::uint32_t cookie) {
  if (cookie > kMaxCookie) return std::nullopt;
  return static_cast<std::uint8_t>(cookie >> 24);
}

}  // namespace Actors::Update
