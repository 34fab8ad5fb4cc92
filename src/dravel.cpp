#include "dravel.h"

#include <iostream>
#include <vector>

#include "PostDravelAlignShellsFunctions.h"

namespace DRAVEL {

void PrintMIValues(const DravelCommandLineOptions& clo, const ECScanManager& sm, const std::string& fname,
                   bool write_planes) try
{
  static const char* const names[6] = {"xt", "yt", "zt", "xr", "yr", "zr"};
  for (unsigned int i = 0; i < 6; i++) {
    std::vector<unsigned int> n(6, 1);
    std::vector<double> first(6, 0.0), last(6, 0.0);
    n[i] = 100;
    first[i] = -2.5;
    last[i] = 2.5;
    if (clo.VeryVerbose()) std::cout << "Writing MI values for direction " << i << std::endl;
    BonvoUtils::WritePostDravelBetweenShellMIValues(clo, sm, n, first, last, fname + "_" + names[i]);
  }
  if (!write_planes) return;
  for (unsigned int i = 0; i < 6; i++)
    for (unsigned int j = i + 1; j < 6; j++) {
      std::vector<unsigned int> n(6, 1);
      std::vector<double> first(6, 0.0), last(6, 0.0);
      n[i] = n[j] = 20;
      first[i] = first[j] = -1.0;
      last[i] = last[j] = 1.0;
      if (clo.VeryVerbose()) std::cout << "Writing MI values for plane " << i << "-" << j << std::endl;
      BonvoUtils::WritePostDravelBetweenShellMIValues(clo, sm, n, first, last,
                                                      fname + "_" + names[i] + "_" + names[j]);
    }
} DRAVEL_CATCH("void DRAVEL::PrintMIValues(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::string &, bool)")

} // namespace DRAVEL
