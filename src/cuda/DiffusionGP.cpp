// dravel_gpu's DiffusionGP prediction forms: refused until the GPU prediction loops exist.
#include "DiffusionGP.h"

#include "DravelException.h"

namespace DRAVEL {

namespace {
[[noreturn]] void refuse() { throw DravelException("DiffusionGP::Predict: not implemented yet in dravel_gpu"); }
} // namespace

PELVAR::volume<float> DiffusionGP::Predict(unsigned int, bool) const { refuse(); }

PELVAR::volume<float> DiffusionGP::Predict(unsigned int, bool) { refuse(); }

std::vector<PELVAR::volume<float>> DiffusionGP::Predict(const std::vector<unsigned int>&, bool) { refuse(); }

} // namespace DRAVEL
