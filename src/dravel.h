// Operations of the program's entry.
#ifndef dravel_h
#define dravel_h

#include <string>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"

namespace DRAVEL {

// The alignment cost between the mean b0 and every shell mean along each of the six
// movement parameters (100 points over -2.5..2.5) and, with write_planes, over the 15
// planes of two parameters (20 x 20 points over -1..1); one set of files per grid,
// named fname + "_" + the parameter names (xt, yt, zt, xr, yr, zr).
void PrintMIValues(const DravelCommandLineOptions& clo, const ECScanManager& sm, const std::string& fname,
                   bool write_planes);

} // namespace DRAVEL

#endif
