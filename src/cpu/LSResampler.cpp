// The least-squares resampler of dravel_cpu: the slices of the volume are taken by
// one or more CPU threads, each line along the phase-encode axis solved on its own.
#define DRAVEL_WRAP_FILE "LSResampler.cpp"

#include "LSResampler.h"

#include <thread>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "sarnet/displacement_vector.h"

namespace DRAVEL {

// Combines a matching pair of scans into one volume by regularised least squares. The constructor
// motion-corrects both images, takes their displacements along the phase-encode axis and passes
// these to resample_slices, which solves one linear system for each line that passes the mask
// test. The workers write straight into _rvol and _omask, which the getters hand out by reference.
// LSResampler owns this object through _pimpl, so all the work is done during construction and the
// getters only read.
class LSResamplerImpl
{
public:
  LSResamplerImpl(const ECScan& s1, const ECScan& s2, std::shared_ptr<const PELVAR::volume<float>> hzfield,
                  double lambda, const Utilities::NoOfThreads& nthr);
  const PELVAR::volume<float>& GetResampledVolume() const { return _rvol; }
  const PELVAR::volume<float>& GetMask() const { return _omask; }

private:
  PELVAR::volume<float> _rvol;
  PELVAR::volume<float> _omask;

  // Rebuilds every line of the slices offset, offset + stride, ... of ima1.
  static void resample_slices(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& d1,
                              const PELVAR::volume<float>& ima2, const PELVAR::volume<float>& d2,
                              const PELVAR::volume<float>& mask, double lambda, int offset, int stride, bool pex,
                              PELVAR::volume<float>& rvol, PELVAR::volume<float>& omask);
};

LSResamplerImpl::LSResamplerImpl(const ECScan& s1, const ECScan& s2,
                                 std::shared_ptr<const PELVAR::volume<float>> hzfield, double lambda,
                                 const Utilities::NoOfThreads& nthr) try
{
  // The check comes first because the code below takes the phase-encode axis from s1 alone and
  // applies it to both scans.
  if (!DravelUtils::AreMatchingPair(s1, s2)) throw DravelException("LSResampler::LSResampler:: Mismatched pair");
  PELVAR::volume<float> mask1, mask2;
  const PELVAR::volume<float> ima1 = s1.GetMotionCorrectedIma(mask1);
  const PELVAR::volume<float> ima2 = s2.GetMotionCorrectedIma(mask2);
  // A product, so a voxel that is 0 in either scan's mask is 0 in the common one.
  PELVAR::volume<float> mask = mask1 * mask2;
  _omask.reinitialize(mask.xsize(), mask.ysize(), mask.zsize());
  PELVAR::copybasicproperties(mask, _omask);
  _omask = 1.0f;
  _rvol.reinitialize(ima1.xsize(), ima1.ysize(), ima1.zsize());
  PELVAR::copybasicproperties(ima1, _rvol);
  const PELVAR::volume<float> field1 = s1.FieldForScanToModelTransform(hzfield);
  const PELVAR::volume<float> field2 = s2.FieldForScanToModelTransform(hzfield);
  // A non-zero first component, of either sign, selects x: field component 0 and rows are then
  // used, otherwise component 1 and columns.
  const bool pex = s1.GetAcqPara().PhaseEncodeVector()(1) != 0.0;
  const PELVAR::volume<float> d1(field1[pex ? 0 : 1]);
  const PELVAR::volume<float> d2(field2[pex ? 0 : 1]);
  const int t = static_cast<int>(nthr._n);
  if (t == 1) {
    resample_slices(ima1, d1, ima2, d2, mask, lambda, 0, 1, pex, _rvol, _omask);
  }
  else if (t > 1) {
    // Slice k goes to worker k mod t; the last worker runs on the calling thread.
    // Workers write disjoint slices of the results, so they take no lock.
    Utilities::run_workers(static_cast<unsigned int>(t), static_cast<unsigned int>(t - 1), [&](unsigned int w) {
      resample_slices(ima1, d1, ima2, d2, mask, lambda, static_cast<int>(w), t, pex, _rvol, _omask);
    });
  }
} DRAVEL_CATCH("DRAVEL::LSResamplerImpl::LSResamplerImpl(const DRAVEL::ECScan &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, double, const Utilities::NoOfThreads &)")

void LSResamplerImpl::resample_slices(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& d1,
                                      const PELVAR::volume<float>& ima2, const PELVAR::volume<float>& d2,
                                      const PELVAR::volume<float>& mask, double lambda, int offset, int stride,
                                      bool pex, PELVAR::volume<float>& rvol, PELVAR::volume<float>& omask)
{
  const unsigned int n = static_cast<unsigned int>(pex ? d1.xsize() : d1.ysize());
  // Scratch vectors reloaded for each line that is solved; they are local, so workers running side
  // by side do not share them.
  SARNET::DispVec dv1(n), dv2(n);
  const NEWMAT::Matrix S = dv1.GetS_Matrix(false);
  // S is taken before any displacements are loaded, so the penalty R is the same for every line
  // and is formed once per call. A larger lambda gives it more weight against the data term K'K.
  const NEWMAT::Matrix R = lambda * S.t() * S;
  const NEWMAT::ColumnVector zeros(static_cast<int>(n));
  // The reciprocal of the voxel size along the resampled axis: a size of 2.0 gives a factor of 0.5
  // for GetK_Matrix.
  const double sf1 = 1.0 / static_cast<double>(pex ? ima1.xdim() : ima1.ydim());
  const double sf2 = 1.0 / static_cast<double>(pex ? ima2.xdim() : ima2.ydim());
  const int64_t nj = pex ? ima1.ysize() : ima1.xsize();
  // With offset 1 and stride 3 this visits slices 1, 4, 7 and so on. The stride must equal the
  // number of workers, or slices would be left out or written by two of them.
  for (int64_t k = offset; k < ima1.zsize(); k += stride) {
    for (int64_t j = 0; j < nj; j++) {
      const int kk = static_cast<int>(k), jj = static_cast<int>(j);
      const bool ok = pex ? dv1.RowIsAlright(mask, kk, jj) : dv1.ColumnIsAlright(mask, kk, jj);
      if (ok) {
        // The DispVec calls take the slice before the line, whereas ExtractRow, SetRow and their
        // column counterparts take the line before the slice.
        if (pex) { dv1.SetFromRow(d1, kk, jj); dv2.SetFromRow(d2, kk, jj); }
        else { dv1.SetFromColumn(d1, kk, jj); dv2.SetFromColumn(d2, kk, jj); }
        const NEWMAT::Matrix K1 = dv1.GetK_Matrix(sf1);
        const NEWMAT::Matrix K2 = dv2.GetK_Matrix(sf2);
        // NEWMAT's & stacks vertically, so the rows for image 1 lie above those for image 2, and y
        // below has to be stacked in the same order.
        const NEWMAT::Matrix K = K1 & K2;
        const NEWMAT::ColumnVector y = pex ? NEWMAT::ColumnVector(ima1.ExtractRow(j, k) & ima2.ExtractRow(j, k))
                                           : NEWMAT::ColumnVector(ima1.ExtractColumn(j, k) & ima2.ExtractColumn(j, k));
        const NEWMAT::Matrix KtK = K.t() * K;
        const NEWMAT::Matrix A = KtK + R;
        // Solves the normal equations (K'K + R) x = K'y, so that one line of n values is fitted to
        // both images at once.
        const NEWMAT::ColumnVector x = A.i() * (K.t() * y);
        if (pex) rvol.SetRow(j, k, x);
        else rvol.SetColumn(j, k, x);
      }
      else {
        if (pex) omask.SetRow(j, k, zeros);
        else omask.SetColumn(j, k, zeros);
      }
    }
  }
}

// ---- the facade's out-of-line operations, compiled with this build's implementation ----

LSResampler::LSResampler(const ECScan& s1, const ECScan& s2, std::shared_ptr<const PELVAR::volume<float>> hzfield,
                         double lambda, const Utilities::NoOfThreads& nthr) try
  : _pimpl(nullptr)
{
  // A constructor that throws has allocated nothing (new frees its storage itself).
  _pimpl = new LSResamplerImpl(s1, s2, hzfield, lambda, nthr);
} DRAVEL_CATCH("DRAVEL::LSResampler::LSResampler(const DRAVEL::ECScan &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, double, const Utilities::NoOfThreads &)")

LSResampler::~LSResampler() { delete _pimpl; }

const PELVAR::volume<float>& LSResampler::GetResampledVolume() const try
{
  // The reference points into the object that the destructor deletes, so it must not outlive this
  // LSResampler.
  return _pimpl->GetResampledVolume();
} DRAVEL_CATCH("const PELVAR::volume<float> &DRAVEL::LSResampler::GetResampledVolume() const")

const PELVAR::volume<float>& LSResampler::GetMask() const try
{
  return _pimpl->GetMask();
} DRAVEL_CATCH("const PELVAR::volume<float> &DRAVEL::LSResampler::GetMask() const")

} // namespace DRAVEL
