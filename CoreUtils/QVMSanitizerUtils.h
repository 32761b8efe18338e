#pragma once
// Which sanitizers this build runs under.

// g++ names its sanitizers with __SANITIZE_*__ macros; clang answers through
// __has_feature, which g++ 12 does not have.
#if defined(__has_feature)
#define QVM_HAS_FEATURE(feature) __has_feature(feature)
#else
#define QVM_HAS_FEATURE(feature) 0
#endif

struct QVMSanitizerUtils {
  static constexpr bool threadSanitizerIsEnabled() {
#if defined(__SANITIZE_THREAD__) || QVM_HAS_FEATURE(thread_sanitizer)
    return true;
#else
    return false;
#endif
  }
  static constexpr bool addressSanitizerIsEnabled() {
#if defined(__SANITIZE_ADDRESS__) || QVM_HAS_FEATURE(address_sanitizer)
    return true;
#else
    return false;
#endif
  }
  static constexpr bool undefinedBehaviorSanitizerIsEnabled() {
#if QVM_HAS_FEATURE(undefined_behavior_sanitizer)
    return true;
#else
    return false;
#endif
  }
};

#undef QVM_HAS_FEATURE
