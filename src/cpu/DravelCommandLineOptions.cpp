// dravel_cpu's thread rule: the stages spread their work over --nthr threads.
#include "DravelCommandLineOptions.h"

namespace DRAVEL {

bool BuildRunsOnOneCpuThread() { return false; }

} // namespace DRAVEL
