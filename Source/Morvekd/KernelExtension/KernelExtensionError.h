#pragma once
// Errors of the kernel-extension gateway, also raised by the users of its data queues.

#include <cstdint>
#include <string>

#include "NtCompat/KernReturn.h"

struct KernelExtensionError {
  enum class Case { unknown, alreadyOpen, serviceNotFound, allocationFailure };

  Case kind = Case::unknown;
  std::int32_t kernReturn = 0;  // for `unknown`: the I/O Kit or Mach code

  static KernelExtensionError unknown(kern_return_t code) { return {Case::unknown, KernReturnValue(code)}; }
  static KernelExtensionError alreadyOpen() { return {Case::alreadyOpen, 0}; }
  static KernelExtensionError serviceNotFound() { return {Case::serviceNotFound, 0}; }
  static KernelExtensionError allocationFailure() { return {Case::allocationFailure, 0}; }

  // The case name; for `unknown` with its code in signed decimal: "unknown(kernReturn: -536870160)".
  std::string description() const;

  friend bool operator==(const KernelExtensionError&, const KernelExtensionError&) = default;
};
