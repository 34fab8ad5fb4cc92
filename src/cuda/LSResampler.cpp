// dravel_gpu's least-squares resampler: refused until the GPU resampler exists.
#include "LSResampler.h"

#include "DravelException.h"
#include "ECScanClasses.h"

namespace DRAVEL {

// Nothing yet: the constructor refuses before one would be made.
class LSResamplerImpl
{
};

LSResampler::LSResampler(const ECScan&, const ECScan&, std::shared_ptr<const PELVAR::volume<float>>, double,
                         const Utilities::NoOfThreads&)
  : _pimpl(nullptr)
{
  throw DravelException("LSResampler::LSResampler: not implemented yet in dravel_gpu");
}

LSResampler::~LSResampler() { delete _pimpl; }

const PELVAR::volume<float>& LSResampler::GetResampledVolume() const
{
  throw DravelException("LSResampler::GetResampledVolume: not implemented yet in dravel_gpu");
}

const PELVAR::volume<float>& LSResampler::GetMask() const
{
  throw DravelException("LSResampler::GetMask: not implemented yet in dravel_gpu");
}

} // namespace DRAVEL
