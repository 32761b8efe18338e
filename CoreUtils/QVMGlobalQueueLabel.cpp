#include "CoreUtils/QVMGlobalQueueLabel.h"

#include "Platform/Dispatch/Dispatch.h"

std::string_view QVMGlobalQueueLabelPrefix() { return Platform::Dispatch::kGlobalQueueLabel; }
