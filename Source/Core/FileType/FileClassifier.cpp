#include "Source/Core/FileType/FileClassifier.h"

#include <new>
#include <vector>

#include "Source/Core/FileType/ClassifierBlob.h"

namespace Classification {
namespace {

std::mutex g_instanceMutex;
FileClassifier* g_instance = nullptr;

}  // namespace

NTSTATUS FileClassifier::CreateInstance(void* configurationContext, std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  FileClassifier* instance = nullptr;
  {
    std::lock_guard lock(g_instanceMutex);
    if (g_instance == nullptr) {
      g_instance = new (std::nothrow) FileClassifier(configurationContext);
      if (g_instance == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      instance = g_instance;  // the creation's own reference
    } else {
      instance = g_instance;
      instance->references_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  const NTSTATUS status = instance->QueryInterface(iid, out);
  instance->Release();
  return status;
}

std::uint32_t FileClassifier::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t FileClassifier::Release() {
  // Under the instance lock, so that a creation never hands out an instance that is being destroyed.
  std::lock_guard lock(g_instanceMutex);
  const std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    if (g_instance == this) g_instance = nullptr;
    delete this;
  }
  return left;
}

NTSTATUS FileClassifier::QueryInterface(std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  switch (iid) {
    case kComponentInterfaceId:
    case kConfigurableInterfaceId:
    case kEventReceiverInterfaceId:
    case kConfigContextInterfaceId:
      *out = this;
      AddRef();
      return STATUS_SUCCESS;
    default:
      *out = nullptr;
      return STATUS_NOINTERFACE;
  }
}

void* FileClassifier::GetConfigurationContext() {
  std::lock_guard lock(mutex_);
  return context_;
}

void FileClassifier::SetConfigContext(void* context) {
  std::lock_guard lock(mutex_);
  context_ = context;
}

void FileClassifier::SetEventSink(IModuleTagEventSink* sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink;
}

NTSTATUS FileClassifier::SetConfiguration(const std::uint8_t* blob, std::uint64_t length) {
  const NTSTATUS status = ClassifierBlob::Validate(blob, length);
  std::lock_guard lock(mutex_);
  blob_ = NT_SUCCESS(status) ? blob : nullptr;
  length_ = NT_SUCCESS(status) ? length : 0;
  return status;
}

NTSTATUS FileClassifier::ProcessEvent(void* /*busContext*/, std::uint32_t eventType, std::uint32_t /*flags*/) {
  if ((eventType & 0xFFFF) != kConfigurationLoadedBaseId) return STATUS_SUCCESS;
  {
    std::lock_guard lock(mutex_);
    if (blob_ == nullptr) return STATUS_SUCCESS;
  }
  return ProcessConfiguration();
}

NTSTATUS FileClassifier::ProcessConfiguration() {
  const std::uint8_t* blob = nullptr;
  IModuleTagEventSink* sink = nullptr;
  void* context = nullptr;
  {
    // The walk runs without the lock: a sink that dispatches at once may call back into the classifier.
    std::lock_guard lock(mutex_);
    blob = blob_;
    sink = sink_;
    context = context_;
  }
  if (blob == nullptr) return STATUS_SUCCESS;
  if (sink == nullptr) return STATUS_NOT_IMPLEMENTED;

  const ClassifierBlob view(blob);
  std::vector<std::uint64_t> tags;
  for (std::uint32_t i = 0; i < view.Count(); ++i) {
    const ClassifierEntry entry = view.Entry(i);
    NTSTATUS status = view.DecodeTags(entry, &tags);
    if (!NT_SUCCESS(status)) return status;
    status = sink->ThrowAddModuleTags(context, {entry.tagValues, tags, entry.hash});
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace Classification
