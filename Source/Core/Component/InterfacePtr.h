#pragma once
// Owning holders: InterfacePtr<I> releases the one interface reference it holds when it goes;
// ScopedSizedBuffer frees a sized buffer from the pool the same way.

#include <utility>

#include "NtCompat/SizedBuffer.h"
#include "Source/Core/Memory/Pool.h"

template <typename I>
class InterfacePtr {
 public:
  InterfacePtr() = default;
  // Takes over the reference the caller holds.
  explicit InterfacePtr(I* pointer) : pointer_(pointer) {}
  InterfacePtr(const InterfacePtr&) = delete;
  InterfacePtr& operator=(const InterfacePtr&) = delete;
  InterfacePtr(InterfacePtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  InterfacePtr& operator=(InterfacePtr&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.pointer_, nullptr));
    return *this;
  }
  ~InterfacePtr() { Reset(); }

  I* Get() const { return pointer_; }
  I* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Out parameter for a call that returns a reference: releases what is held first.
  void** Receive() {
    Reset();
    return reinterpret_cast<void**>(&pointer_);
  }
  // Gives the reference up to the caller.
  I* Detach() { return std::exchange(pointer_, nullptr); }
  void Reset(I* pointer = nullptr) {
    I* old = std::exchange(pointer_, pointer);
    if (old != nullptr) old->Release();
  }

 private:
  I* pointer_ = nullptr;
};

class ScopedSizedBuffer {
 public:
  explicit ScopedSizedBuffer(_SIZED_BUFFER* buffer = nullptr) : buffer_(buffer) {}
  ScopedSizedBuffer(const ScopedSizedBuffer&) = delete;
  ScopedSizedBuffer& operator=(const ScopedSizedBuffer&) = delete;
  ~ScopedSizedBuffer() { FreePool(buffer_); }

  _SIZED_BUFFER* Get() const { return buffer_; }
  _SIZED_BUFFER* Detach() { return std::exchange(buffer_, nullptr); }

 private:
  _SIZED_BUFFER* buffer_;
};
