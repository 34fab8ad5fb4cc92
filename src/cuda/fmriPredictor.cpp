// dravel_gpu's fmriPredictor prediction forms: refused until the GPU prediction loops exist.
#include "fmriPredictor.h"

#include "DravelException.h"

namespace DRAVEL {

namespace {
[[noreturn]] void refuse() { throw DravelException("fmriPredictor::Predict: not implemented yet in dravel_gpu"); }
} // namespace

PELVAR::volume<float> fmriPredictor::Predict(unsigned int, bool) const { refuse(); }

PELVAR::volume<float> fmriPredictor::Predict(unsigned int, bool) { refuse(); }

std::vector<PELVAR::volume<float>> fmriPredictor::Predict(const std::vector<unsigned int>&, bool) { refuse(); }

} // namespace DRAVEL
