// dravel_gpu's thread rule: one host thread issues all device work, in order.
#include "DravelCommandLineOptions.h"

namespace DRAVEL {

bool BuildRunsOnOneCpuThread() { return true; }

} // namespace DRAVEL
