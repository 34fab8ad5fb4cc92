// Shared enumerations and value types that describe the volumes of a run.
#ifndef DravelHelperClasses_h
#define DravelHelperClasses_h

#include "DravelException.h"

namespace DRAVEL {

enum class CovarianceFunctionType : int { Spherical, Exponential, NewSpherical, SquaredExponential, Unknown };
enum class HyParCostFunctionType : int { MML, CV, GPP, CC, Unknown };
enum class ParametersType : int { ZeroOrderMovement, Movement, EC, All, LongEC };
enum class ECModelType : int { NoEC, Linear, Quadratic, Cubic, Unknown };
enum class SecondLevelECModelType : int { None, Linear, Quadratic, Unknown };
enum class OffsetModelType : int { Linear, LinearPlusLag, Quadratic, QuadraticPlusLinearLag, QuadraticPlusLag, Unknown };
enum class OLType : int { SliceWise, GroupWise, Both };
enum class OLSumStats : int { ShellWise, Pooled, Unknown };
enum class ScanType : int { DWI, b0, fMRI, Any };
enum class FinalResamplingType : int { Jac, Jac_NN, LSR, Unknown };
enum class LongECModelType : int { None, Individual, Joint, IndividualTimeConstant, JointTimeConstant };

enum class DDEType : int { Linear, Planar, Spherical };

} // namespace DRAVEL

#endif
