// dravel_gpu's shell-alignment cost: the three images live on the device for the life
// of the cost object; each evaluation resamples there and measures the mutual
// information on host copies.
#define DRAVEL_WRAP_FILE "PostDravelCF.cpp"
#include "PostDravelCF.h"

#include <string>

#include "DravelException.h"
#include "cuda/DravelHip.h"
#include "cuda/CudaVolume.h"
#include "cuda/CudaVolume_coordinates.h"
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

bool same_matrix(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b)
{
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      if (a(r, c) != b(r, c)) return false;
  return true;
}

// f moved by R onto its own grid (moved), and w = msk moved by R times the validity of
// f's positions, the way two affine_transform calls and a product make them. Where
// msk shares f's grid, f is sampled only where w is not 0 (0 elsewhere): the mutual
// information reads no other voxel of moved, so the cost is the same, at a fraction
// of the spline samples. Positions, validity and samples are affine_transform's own.
void move_where_weighted(const CudaVolume& f, const CudaVolume& msk, const NEWMAT::Matrix& R, CudaVolume& moved,
                         CudaVolume& w)
{
  const NEWMAT::Matrix Af = moved.World2ImaMatrix() * R.i() * f.Ima2WorldMatrix();
  const NEWMAT::Matrix Am = w.World2ImaMatrix() * R.i() * msk.Ima2WorldMatrix();
  const bool shared = msk.Size(0) == f.Size(0) && msk.Size(1) == f.Size(1) && msk.Size(2) == f.Size(2) &&
                      same_matrix(Af, Am) && msk == f && moved == f && w == f;
  if (!shared) {
    CudaVolume valid(f, false);
    CudaVolume4D no_deriv;
    CudaVolume no_mask;
    valid = 1.0f;
    DravelInternalGpuUtils::affine_transform(f, R, moved, no_deriv, valid);
    DravelInternalGpuUtils::affine_transform(msk, R, w, no_deriv, no_mask);
    w *= valid;
    return;
  }
  CudaImageCoordinates coord(f.Size(0), f.Size(1), f.Size(2), false);
  coord.Transform(Af);
  CudaVolume valid(f, false);
  f.ValidMask(coord, valid);
  msk.Sample(coord, w);
  w *= valid;
  f.SampleWhere(coord, w, moved);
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
  CudaVolume rima(d.ima, false), mask2(d.ima, false);
  // Forward: the image moved onto the reference; the moved mask counts only where the
  // image could be sampled.
  move_where_weighted(d.ima, d.mask, A, rima, mask2);
  const double f = fwd_mih.SoftMI(d.ref.GetVolume(), rima.GetVolume(), mask2.GetVolume());
  // Backward: the reference moved back onto the image.
  move_where_weighted(d.ref, d.mask, NEWMAT::Matrix(A.i()), rima, mask2);
  const double b = bwd_mih.SoftMI(d.ima.GetVolume(), rima.GetVolume(), mask2.GetVolume());
  return ((-f) + (-b)) / 2.0;
} DRAVEL_CATCH("double DRAVEL::PostDravelCFImpl::cf(const NEWMAT::ColumnVector &, const DRAVEL::MutualInfoHelper &, const DRAVEL::MutualInfoHelper &, int) const")

// One device: the points are evaluated in turn.
void PostDravelCFImpl::cf_many(const std::vector<NEWMAT::ColumnVector>& p, const MutualInfoHelper& fwd_mih,
                               const MutualInfoHelper& bwd_mih, const PostDravelMILimits&, int pe_dir,
                               std::vector<double>& f) const try
{
  f.resize(p.size());
  for (size_t i = 0; i < p.size(); i++) f[i] = cf(p[i], fwd_mih, bwd_mih, pe_dir);
} DRAVEL_CATCH("void DRAVEL::PostDravelCFImpl::cf_many(const std::vector<NEWMAT::ColumnVector> &, const DRAVEL::MutualInfoHelper &, const DRAVEL::MutualInfoHelper &, const DRAVEL::PostDravelMILimits &, int, std::vector<double> &) const")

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
