#pragma once
// The tool's errors: each is a small value type with its own fields and description text. The marker
// base classes sort them: a UsageError is answered with the help screen; everything else (RuntimeError
// and the platform's errors) is reported on standard error. AnyError carries any of them by value
// through Result.

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace QvControlAgent {

class Error {
 public:
  virtual ~Error() = default;
  virtual std::string description() const = 0;
  virtual bool isUsageError() const { return false; }
};

// The user called the tool wrongly.
class UsageError : public Error {
 public:
  bool isUsageError() const final { return true; }
};

// The work failed.
class RuntimeError : public Error {};

class AnyError {
 public:
  template <std::derived_from<Error> E>
  AnyError(E error) : error_(std::make_shared<const E>(std::move(error))) {}  // NOLINT: implicit by design

  std::string description() const { return error_->description(); }
  bool isUsageError() const { return error_->isUsageError(); }
  // The error as its own type, or null when it is of another type.
  template <std::derived_from<Error> E>
  const E* as() const {
    return dynamic_cast<const E*>(error_.get());
  }

 private:
  std::shared_ptr<const Error> error_;
};

// Either success with a payload or failure with an error.
template <class T>
using Result = std::expected<T, AnyError>;

inline std::unexpected<AnyError> failure(AnyError error) { return std::unexpected<AnyError>(std::move(error)); }

}  // namespace QvControlAgent
