#pragma once
// The processor's spin-wait hint, for short polling loops.

namespace Utils {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace Utils
