#pragma once
// Which sanitizers this build runs under.

struct QVMSanitizerUtils {
  static constexpr bool threadSanitizerIsEnabled() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
  }
  static constexpr bool addressSanitizerIsEnabled() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
  }
  static constexpr bool undefinedBehaviorSanitizerIsEnabled() {
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
  }
};
