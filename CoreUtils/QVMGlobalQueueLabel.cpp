#include "CoreUtils/QVMGlobalQueueLabel.h"

std::string_view QVMGlobalQueueLabelPrefix() { return "com.x.root."; }
