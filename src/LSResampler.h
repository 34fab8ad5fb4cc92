// Least-squares reconstruction of one volume from a pair of scans acquired with
// opposite phase encoding: each line along the phase-encode axis is seen twice,
// stretched and compressed in opposite senses by the off-resonance field, and the
// undistorted line is the regularised least-squares fit to both observations.
#ifndef LSResampler_h
#define LSResampler_h

#include <memory>

#include "DravelException.h"
#include "pelvar/pelvar.h"
#include "utils/threads.h"

namespace DRAVEL {

class ECScan;
class LSResamplerImpl;

// Holds the build's implementation, which does all the work when constructed.
class LSResampler
{
public:
  // hzfield: susceptibility field in Hz, empty when there is none; lambda: the
  // weight of the roughness penalty.
  LSResampler(const ECScan& s1, const ECScan& s2, std::shared_ptr<const PELVAR::volume<float>> hzfield, double lambda)
  try : LSResampler(s1, s2, hzfield, lambda, Utilities::NoOfThreads(1)) {}
  DRAVEL_CATCH("DRAVEL::LSResampler::LSResampler(const DRAVEL::ECScan &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, double)")
  LSResampler(const ECScan& s1, const ECScan& s2, std::shared_ptr<const PELVAR::volume<float>> hzfield, double lambda,
              const Utilities::NoOfThreads& nthr);
  LSResampler(const LSResampler&) = delete;
  LSResampler& operator=(const LSResampler&) = delete;
  ~LSResampler();
  // In model space, on the scans' intensity scale.
  const PELVAR::volume<float>& GetResampledVolume() const;
  // 1 where the volume could be rebuilt, 0 elsewhere.
  const PELVAR::volume<float>& GetMask() const;

private:
  LSResamplerImpl* _pimpl;
};

} // namespace DRAVEL

#endif
