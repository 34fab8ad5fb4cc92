// dravel_gpu's shell-alignment cost: the three images live on the device for the life
// of the cost object; each evaluation resamples there and measures the mutual
// information on host copies.
#define DRAVEL_WRAP_FILE "PostDravelCF.cpp"
#include "PostDravelCF.h"

#include <string>

#include "DravelException.h"
#include "cuda/DravelHip.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "sarnet/movpar.h"

namespace DRAVEL {

struct PostDravelCFImpl::Images
{
  Images(const PELVAR::volume<float>& r, const PELVAR::volume<float>& i, const PELVAR::volume<float>& m)
    : ref(r, true), ima(i, true), mask(m, true)
  {
  }
  CudaVolume ref;
  CudaVolume ima;
  CudaVolume mask;
};

namespace {

// The rigid-body matrix of p in the geometry of vol: six parameters as they are, one
// as the x (pe_dir 0) or y (pe_dir 1) translation.
NEWMAT::Matrix rigid_matrix(const NEWMAT::ColumnVector& p, int pe_dir, const PELVAR::volume<float>& vol,
                            const std::string& who)
{
  if (p.Nrows() == 1) {
    if (pe_dir != 0 && pe_dir != 1) throw DravelException(who + ": invalid pe_dir value");
    NEWMAT::ColumnVector mp(6);
    mp = 0.0;
    mp(pe_dir + 1) = p(1);
    return SARNET::MovePar2Matrix(mp, vol);
  }
  if (p.Nrows() == 6) return SARNET::MovePar2Matrix(p, vol);
  throw DravelException(who + ": size of p must be 1 or 6");
}

} // namespace

PostDravelCFImpl::PostDravelCFImpl(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                                   const PELVAR::volume<float>& mask) try
  : _img(new Images(ref, ima, mask)), _nthr(1)
{
} DRAVEL_CATCH("DRAVEL::PostDravelCFImpl::PostDravelCFImpl(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

PostDravelCFImpl::~PostDravelCFImpl() {}

double PostDravelCFImpl::cf(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih,
                            const MutualInfoHelper& bwd_mih, int pe_dir) const try
{
  const Images& d = *_img;
  const NEWMAT::Matrix A = rigid_matrix(p, pe_dir, d.ima.GetVolume(), "PostDravelCFImpl::cf");
  CudaVolume rima(d.ima, false), mask1(d.ima, false), mask2(d.ima, false);
  CudaVolume4D skrutt1;  // no derivatives wanted
  CudaVolume skrutt2;    // no validity wanted for the moved mask
  // Forward: the image moved onto the reference; the moved mask counts only where the
  // image could be sampled.
  rima = 0.0f;
  mask1 = 1.0f;
  mask2 = 0.0f;
  DravelInternalGpuUtils::affine_transform(d.ima, A, rima, skrutt1, mask1);
  DravelInternalGpuUtils::affine_transform(d.mask, A, mask2, skrutt1, skrutt2);
  mask2 *= mask1;
  const double f = fwd_mih.SoftMI(d.ref.GetVolume(), rima.GetVolume(), mask2.GetVolume());
  // Backward: the reference moved back onto the image.
  rima = 0.0f;
  mask1 = 1.0f;
  mask2 = 0.0f;
  DravelInternalGpuUtils::affine_transform(d.ref, NEWMAT::Matrix(A.i()), rima, skrutt1, mask1);
  DravelInternalGpuUtils::affine_transform(d.mask, NEWMAT::Matrix(A.i()), mask2, skrutt1, skrutt2);
  mask2 *= mask1;
  const double b = bwd_mih.SoftMI(d.ima.GetVolume(), rima.GetVolume(), mask2.GetVolume());
  return ((-f) + (-b)) / 2.0;
} DRAVEL_CATCH("double DRAVEL::PostDravelCFImpl::cf(const NEWMAT::ColumnVector &, const DRAVEL::MutualInfoHelper &, const DRAVEL::MutualInfoHelper &, int) const")

PELVAR::volume<float> PostDravelCFImpl::GetTransformedIma(const NEWMAT::ColumnVector& p, int pe_dir) const try
{
  const Images& d = *_img;
  const NEWMAT::Matrix A = rigid_matrix(p, pe_dir, d.ima.GetVolume(), "PostDravelCFImpl::GetTransformedIma");
  CudaVolume rima(d.ima, false);
  rima = 0.0f;
  CudaVolume4D no_deriv;
  CudaVolume no_mask;
  DravelInternalGpuUtils::affine_transform(d.ima, A, rima, no_deriv, no_mask);
  return rima.GetVolume();
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::PostDravelCFImpl::GetTransformedIma(const NEWMAT::ColumnVector &, int) const")

} // namespace DRAVEL
