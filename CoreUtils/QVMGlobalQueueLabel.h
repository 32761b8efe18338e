#pragma once
// The label prefix of the global concurrent queues. Records made on those queues show their thread's
// name instead of the queue label, which names no work.

#include <string_view>

std::string_view QVMGlobalQueueLabelPrefix();
