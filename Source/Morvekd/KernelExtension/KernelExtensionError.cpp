#include "Source/Morvekd/KernelExtension/KernelExtensionError.h"

std::string KernelExtensionError::description() const {
  switch (kind) {
    case Case::unknown:
      return "unknown(kernReturn: " + std::to_string(kernReturn) + ")";
    case Case::alreadyOpen:
      return "alreadyOpen";
    case Case::serviceNotFound:
      return "serviceNotFound";
    case Case::allocationFailure:
      return "allocationFailure";
  }
  return "unknown(kernReturn: " + std::to_string(kernReturn) + ")";
}
