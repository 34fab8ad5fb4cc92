// The DravelUtils operations that take whole scans.
#include "DravelUtils.h"
#include "ECScanClasses.h"

namespace DRAVEL {

bool DravelUtils::AreMatchingPair(const ECScan& s1, const ECScan& s2) try
{
  return AreMatchingPair(s1.GetAcqPara(), s1.GetDiffPara(false), s2.GetAcqPara(), s2.GetDiffPara(false));
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::AreMatchingPair(const DRAVEL::ECScan &, const DRAVEL::ECScan &)")

} // namespace DRAVEL
