/*
 * Sorts diffusion volumes into b-value groups, picks out and pairs scans, and offers small image
 * helpers, ending in slice-wise statistics of a scan against its prediction. The grouping
 * overloads all run through get_groups, which fills its output vectors and returns whether the
 * data count as shelled. The slice-wise part carries a prediction and a brain mask into scan space
 * with resample_into_scan, then hands a difference image and a mask to DiffStats. Member functions
 * here are function try blocks that take their handler from DRAVEL_CATCH, so the signature text
 * given to that macro has to follow a change of signature.
 */
#include "DravelUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "plimo/warpfns.h"
#include "ruvex/ruvex.h"

namespace DRAVEL {

double CurrentbRange() { return DravelUtils::GetbRange(); }

bool DravelUtils::IsShelled(const std::vector<DiffPara>& dpv) try
{
  std::vector<std::vector<unsigned int>> grps;
  std::vector<unsigned int> grpi;
  std::vector<double> grpb;
  return get_groups(dpv, grps, grpi, grpb);
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::IsShelled(const std::vector<DRAVEL::DiffPara> &)")

bool DravelUtils::IsMultiShell(const std::vector<DiffPara>& dpv) try
{
  std::vector<std::vector<unsigned int>> grps;
  std::vector<unsigned int> grpi;
  std::vector<double> grpb;
  // grpb holds one mean per group and counts a b0 group too, so b0 volumes plus one shell already
  // give true here.
  const bool is_shelled = get_groups(dpv, grps, grpi, grpb);
  return is_shelled && grpb.size() > 1;
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::IsMultiShell(const std::vector<DRAVEL::DiffPara> &)")

bool DravelUtils::GetGroups(const std::vector<DiffPara>& dpv, std::vector<unsigned int>& grpi, std::vector<double>& grpb) try
{
  std::vector<std::vector<unsigned int>> grps;
  return get_groups(dpv, grps, grpi, grpb);
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::GetGroups(const std::vector<DRAVEL::DiffPara> &, std::vector<unsigned int> &, std::vector<double> &)")

bool DravelUtils::GetGroups(const std::vector<DiffPara>& dpv, std::vector<std::vector<unsigned int>>& grps,
                            std::vector<double>& grpb) try
{
  std::vector<unsigned int> grpi;
  return get_groups(dpv, grps, grpi, grpb);
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::GetGroups(const std::vector<DRAVEL::DiffPara> &, std::vector<std::vector<unsigned int>> &, std::vector<double> &)")

bool DravelUtils::GetGroups(const std::vector<DiffPara>& dpv, std::vector<std::vector<unsigned int>>& grps,
                            std::vector<unsigned int>& grpi, std::vector<double>& grpb) try
{
  return get_groups(dpv, grps, grpi, grpb);
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::GetGroups(const std::vector<DRAVEL::DiffPara> &, std::vector<std::vector<unsigned int>> &, std::vector<unsigned int> &, std::vector<double> &)")

bool DravelUtils::get_groups(const std::vector<DiffPara>& dpv, std::vector<std::vector<unsigned int>>& grps,
                             std::vector<unsigned int>& grpi, std::vector<double>& grpb) try
{
  const unsigned int n = static_cast<unsigned int>(dpv.size());
  // Nothing to group: no groups, and not shelled.
  if (n == 0) { grps.resize(0); grpi.resize(0); grpb.resize(0); return false; }

  // The first volume of each new shell founds a group, in input order.
  std::vector<unsigned int> grp_templates(1, 0);
  // A volume is compared with the founding volumes only, not with a running mean, so the input
  // order decides which volumes become founders. If the inner loop ends without a break, j equals
  // the number of templates, and the volume founds a new group.
  for (unsigned int i = 1; i < n; i++) {
    unsigned int j;
    for (j = 0; j < grp_templates.size(); j++) if (AreInSameShell(dpv[grp_templates[j]], dpv[i])) break;
    if (j == grp_templates.size()) grp_templates.push_back(i);
  }
  // Mean b-value around each template.
  const unsigned int ngrp = static_cast<unsigned int>(grp_templates.size());
  grpb.resize(ngrp);
  // Counts start at 1 because the sum below starts with the template's own b-value, and the i != t
  // test keeps it from being added twice. With a template of 1000 and shell members 990 and 1040,
  // the mean is 3030 / 3 = 1010.
  std::vector<unsigned int> grp_n(ngrp, 1);
  for (unsigned int j = 0; j < ngrp; j++) {
    const unsigned int t = grp_templates[j];
    grpb[j] = dpv[t].bVal();
    for (unsigned int i = 0; i < n; i++) {
      if (i != t && AreInSameShell(dpv[t], dpv[i])) { grpb[j] += dpv[i].bVal(); grp_n[j] += 1; }
    }
    grpb[j] /= grp_n[j];
  }
  // Sorting makes group numbers rise with b-value and puts a possible b0 group at index 0, which
  // the shell test below depends on. It also breaks the link between grpb and both grp_templates
  // and grp_n, so the counts are taken afresh in the next loop.
  std::sort(grpb.begin(), grpb.end());
  // Assign every volume to every mean within the b-range (not strict here).
  grpi.resize(n);
  grps.resize(ngrp);
  for (unsigned int j = 0; j < ngrp; j++) {
    grp_n[j] = 0;
    for (unsigned int i = 0; i < n; i++) {
      // Membership is decided again from the means, independently of the templates. A volume in
      // range of two means enters both lists, and grpi keeps the higher group because j rises. A
      // volume in range of none enters no list.
      if (std::fabs(dpv[i].bVal() - grpb[j]) <= b_range) {
        grpi[i] = j;
        grps[j].push_back(i);
        grp_n[j] += 1;
      }
    }
  }
  // Shelled: few groups with comparable numbers of volumes. A lowest group of b0
  // volumes is left out of the comparison.
  bool is_shelled;
  // The test needs a DiffPara, so one is built from the lowest mean. The result serves both as a
  // flag and as the index of the first group that takes part in the comparison.
  const unsigned int first = Isb0(DiffPara(grpb[0])) ? 1 : 0;
  const unsigned int nshell = ngrp - first;
  if (nshell == 0) {
    // Only b0 volumes: there are no shells to compare.
    is_shelled = false;
  } else {
    // Both limits allow at most five groups besides b0: six groups with a b0 group, five without.
    is_shelled = first ? (ngrp < 7) : (ngrp < 6);
    const unsigned int nvol = first ? n - grp_n[0] : n;
    // Average number of volumes per shell, rounded to the nearest integer by adding 0.5 before the
    // cast. The nshell == 0 branch above keeps this from dividing by zero.
    const unsigned int scans_per_shell = static_cast<unsigned int>(static_cast<double>(nvol) / static_cast<double>(nshell) + 0.5);
    const unsigned int maxn = *std::max_element(grp_n.begin() + first, grp_n.end());
    const unsigned int minn = *std::min_element(grp_n.begin() + first, grp_n.end());
    // The largest shell must stay below twice the average and the smallest above a third of it.
    // With 10 b0, 30 and 60 volumes the average is 45: 60 < 90 and 90 > 45, so the data are
    // shelled. With 10 b0, 10 and 80 volumes, 80 < 90 holds but 30 > 45 fails, so they are not.
    is_shelled = is_shelled && (maxn < 2 * scans_per_shell);
    is_shelled = is_shelled && (3 * minn > scans_per_shell);
  }
  // The total exposes volumes that were put in two groups or in none. It is checked for shelled
  // data only, so after a false return the group vectors are filled but may leave volumes out or
  // repeat them.
  if (is_shelled) {
    unsigned int nscan = 0;
    for (const auto& g : grps) nscan += static_cast<unsigned int>(g.size());
    if (nscan != n) throw DravelException("DravelUtils::get_groups: Inconsistent b-values detected");
  }
  return is_shelled;
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::get_groups(const std::vector<DRAVEL::DiffPara> &, std::vector<std::vector<unsigned int>> &, std::vector<unsigned int> &, std::vector<double> &)")

std::vector<unsigned int> DravelUtils::GetIndiciesOfDWIs(const std::vector<DiffPara>& dpars) try
{
  std::vector<unsigned int> indx;
  // Indices refer to the full list and come out in ascending order. GetDWIDiffParas and
  // read_DWI_volume4D both build on this, so entry k of their results belongs to the same scan.
  for (unsigned int i = 0; i < dpars.size(); i++) if (IsDiffusionWeighted(dpars[i])) indx.push_back(i);
  return indx;
} DRAVEL_CATCH("static std::vector<unsigned int> DRAVEL::DravelUtils::GetIndiciesOfDWIs(const std::vector<DRAVEL::DiffPara> &)")

std::vector<DiffPara> DravelUtils::GetDWIDiffParas(const std::vector<DiffPara>& dpars) try
{
  const std::vector<unsigned int> indx = GetIndiciesOfDWIs(dpars);
  std::vector<DiffPara> dwi_dpars;
  dwi_dpars.reserve(indx.size());
  for (unsigned int i : indx) dwi_dpars.push_back(dpars[i]);
  return dwi_dpars;
} DRAVEL_CATCH("static std::vector<DRAVEL::DiffPara> DRAVEL::DravelUtils::GetDWIDiffParas(const std::vector<DRAVEL::DiffPara> &)")

std::string DravelUtils::ModelString(ECModelType mt) try
{
  switch (mt) {
  case ECModelType::NoEC: return "No EC model";
  case ECModelType::Linear: return "Linear EC model";
  case ECModelType::Quadratic: return "Quadratic EC model";
  case ECModelType::Cubic: return "Cubic EC model";
  default: return "Unknown EC model";
  }
} DRAVEL_CATCH("static std::string DRAVEL::DravelUtils::ModelString(DRAVEL::ECModelType)")

bool DravelUtils::AreMatchingPair(const AcqPara& ap1, const DiffPara& dp1, const AcqPara& ap2, const DiffPara& dp2) try
{
  const double dp = NEWMAT::DotProduct(ap1.PhaseEncodeVector(), ap2.PhaseEncodeVector());
  // For unit vectors a dot product of -1 means exactly opposite phase encoding. (0,1,0) and
  // (0,-1,0) give -1 and pass, equal vectors give 1 and perpendicular ones 0, and both of those
  // are turned down. The tolerance absorbs rounding.
  if (std::fabs(dp + 1.0) > 1e-6) return false;
  if (!AreInSameShell(dp1, dp2)) return false;
  // Direction matters only for diffusion weighted scans, so two b0 scans match on phase encoding
  // and shell alone. Testing dp1 is enough because the shell check has already tied dp2 to it.
  if (IsDiffusionWeighted(dp1) && !HaveSameDirection(dp1, dp2)) return false;
  return true;
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::AreMatchingPair(const DRAVEL::AcqPara &, const DRAVEL::DiffPara &, const DRAVEL::AcqPara &, const DRAVEL::DiffPara &)")

int DravelUtils::read_DWI_volume4D(PELVAR::volume<float>& dwivols, const std::string& fname, const std::vector<DiffPara>& dpars) try
{
  const std::vector<unsigned int> indx = GetIndiciesOfDWIs(dpars);
  PELVAR::volume<float> tmp;
  // Volume 0 is read just for its matrix size, whether or not it is diffusion weighted. The loop
  // below reuses tmp for the real data.
  PELVAR::read_volumeROI(tmp, fname, 0, 0, 0, 0, -1, -1, -1, 0);
  dwivols.reinitialize(tmp.xsize(), tmp.ysize(), tmp.zsize(), static_cast<int64_t>(indx.size()), 1, 1, 1, nullptr, true,
                       Utilities::NoOfThreads(0));
  for (unsigned int i = 0; i < indx.size(); i++) {
    // One volume is read at a time, so memory holds the selected volumes plus one, not the whole
    // series. Volume indx[i] of the file lands at position i of dwivols.
    PELVAR::read_volumeROI(tmp, fname, 0, 0, 0, indx[i], -1, -1, -1, indx[i]);
    dwivols[i] = tmp;
  }
  return 1;
} DRAVEL_CATCH("static int DRAVEL::DravelUtils::read_DWI_volume4D(PELVAR::volume<float> &, const std::string &, const std::vector<DRAVEL::DiffPara> &)")

PELVAR::volume<float> DravelUtils::ConvertMaskToFloat(const PELVAR::volume<char>& charmask) try
{
  PELVAR::volume<float> omask(charmask.xsize(), charmask.ysize(), charmask.zsize());
  PELVAR::copybasicproperties(charmask, omask);
  // One pass over the raw buffers: this runs for every resampling of every scan.
  const char* src = charmask.fbegin();
  float* dst = omask.nsfbegin();
  const int64_t n = omask.nvoxels();
  // Sixteen voxels at a time: the compiler leaves the loop of unknown length scalar.
  typedef signed char c16 __attribute__((vector_size(16)));
  // Sixteen 1-byte voxels widen to sixteen 4-byte floats, hence 16 and 64 bytes. These are GCC and
  // Clang vector extensions, and the lane counts of the two types must agree for
  // __builtin_convertvector.
  typedef float f16 __attribute__((vector_size(64)));
  int64_t v = 0;
  // Only full blocks are taken, so nothing is read or written past the end. With n = 35 the blocks
  // start at 0 and 16, and the scalar loop below finishes voxels 32 to 34.
  for (; v + 16 <= n; v += 16) {
    c16 c;
    // memcpy is used because a vector type assumes alignment to its own size, which a plain buffer
    // position need not have.
    std::memcpy(&c, src + v, sizeof(c));
    const f16 f = __builtin_convertvector(c, f16);
    std::memcpy(dst + v, &f, sizeof(f));
  }
  // The cast to signed char matches the element type of the vector loop. Without it, a negative
  // value would convert differently in the tail on platforms where plain char is unsigned.
  for (; v < n; v++) dst[v] = static_cast<float>(static_cast<signed char>(src[v]));
  return omask;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::ConvertMaskToFloat(const PELVAR::volume<char> &)")

PELVAR::volume<float> DravelUtils::Smooth(const PELVAR::volume<float>& ima, float fwhm, const PELVAR::volume<float>& mask) try
{
  if (mask.getextrapolationmethod() != PELVAR::zeropad) {
    throw DravelException("DravelUtils::Smooth: mask must use zeropad for extrapolation");
  }
  // Converts full width at half maximum to a standard deviation, the divisor being about 2.355.
  // Dividing by the voxel size then gives it in voxels per axis, so fwhm must be in the units of
  // xdim, ydim and zdim.
  const double sd = static_cast<double>(fwhm) / std::sqrt(8.0 * std::log(2.0));
  const float sx = static_cast<float>(sd / ima.xdim());
  const float sy = static_cast<float>(sd / ima.ydim());
  const float sz = static_cast<float>(sd / ima.zdim());
  // The kernel length is always odd, so it has a centre voxel, and its half width is roughly the
  // standard deviation rounded up. The 0.001 keeps whole numbers from growing a step: 1.0 gives 2
  // * 0 + 3 = 3, while 1.5 gives 2 * 1 + 3 = 5.
  const int nx = 2 * static_cast<int>(static_cast<double>(sx) - 0.001) + 3;
  const int ny = 2 * static_cast<int>(static_cast<double>(sy) - 0.001) + 3;
  const int nz = 2 * static_cast<int>(static_cast<double>(sz) - 0.001) + 3;
  const NEWMAT::ColumnVector krnlx = PELVAR::gaussian_kernel1D(sx, nx);
  const NEWMAT::ColumnVector krnly = PELVAR::gaussian_kernel1D(sy, ny);
  const NEWMAT::ColumnVector krnlz = PELVAR::gaussian_kernel1D(sz, nz);
  PELVAR::volume<float> ovol = ima;
  for (int64_t t = 0; t < ima.tsize(); t++) {
    // The final multiplication by the mask clears what the smoothing spread outside it. The same
    // mask serves every volume of the series.
    ovol[t] = PELVAR::convolve_separable(ima[t], krnlx, krnly, krnlz, mask, false, true) * mask;
  }
  return ovol;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::Smooth(const PELVAR::volume<float> &, float, const PELVAR::volume<float> &)")

std::vector<arma::colvec> DravelUtils::Negate(const std::vector<arma::colvec>& vec) try
{
  // Works on a copy, so the caller's vectors keep their sign.
  std::vector<arma::colvec> rvec = vec;
  std::for_each(rvec.begin(), rvec.end(), [](arma::colvec& v) { v = -v; });
  return rvec;
} DRAVEL_CATCH("static std::vector<arma::colvec> DRAVEL::DravelUtils::Negate(const std::vector<arma::colvec> &)")

PELVAR::volume<float> DravelUtils::MakeNoiseIma(const PELVAR::volume<float>& ima, float mu, float stdev) try
{
  PELVAR::volume<float> nima = ima;
  double rnd = 0.0;
  for (int64_t k = 0; k < nima.zsize(); k++) {
    for (int64_t j = 0; j < nima.ysize(); j++) {
      for (int64_t i = 0; i < nima.xsize(); i++) {
        // The generator is locked and never returns exactly 1, so rnd - 1 is a
        // probability strictly inside (0, 1) and its deviate is finite.
        RUVEX::drand(&rnd);
        // ndtri turns the probability into a standard normal deviate, which is then scaled and
        // shifted. A probability of 0.975 gives about 1.96, so mu = 10 and stdev = 2 yield about
        // 13.92.
        nima(i, j, k) = mu + stdev * static_cast<float>(RUVEX::ndtri(rnd - 1.0));
      }
    }
  }
  return nima;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::MakeNoiseIma(const PELVAR::volume<float> &, float, float)")

std::vector<unsigned int> DravelUtils::ScansPerThread(unsigned int nscans, unsigned int nthreads) try
{
  const double vpt = static_cast<double>(nscans) / static_cast<double>(nthreads);
  // Holds range limits, not counts: thread t takes scans from entry t up to, but not including,
  // entry t + 1. Ten scans on four threads give 0, 2, 5, 7, 10. With more threads than scans some
  // ranges are empty, as 2 scans on 4 threads give 0, 0, 1, 1, 2. nthreads must be at least 1.
  std::vector<unsigned int> nvols(nthreads + 1, 0);
  for (unsigned int i = 1; i < nthreads; i++) nvols[i] = static_cast<unsigned int>(std::floor(i * vpt));
  // Set directly instead of computed, so floating point rounding cannot drop the last scan.
  nvols[nthreads] = nscans;
  return nvols;
} DRAVEL_CATCH("static std::vector<unsigned int> DRAVEL::DravelUtils::ScansPerThread(unsigned int, unsigned int)")

bool DravelUtils::AreMatchingPair(const ECScan& s1, const ECScan& s2) try
{
  return AreMatchingPair(s1.GetAcqPara(), s1.GetDiffPara(false), s2.GetAcqPara(), s2.GetDiffPara(false));
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::AreMatchingPair(const DRAVEL::ECScan &, const DRAVEL::ECScan &)")

// ---- slice-wise statistics of a scan against its prediction ---------------------------

namespace {

// Resamples vol into the scan's space through the model-to-scan field d, exactly as the
// model-to-scan transform does without derivatives; valid gets the sampling validity.
PELVAR::volume<float> resample_into_scan(const PELVAR::volume<float>& vol, const PELVAR::volume<float>& d,
                                         const ECScan& scan, PELVAR::volume<char>& valid)
{
  // Identity matrix, passed wherever apply_warp takes an affine that is not needed here; scan
  // movement is the only one that differs. NEWMAT indices start at 1.
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int i = 1; i <= 4; i++) I(i, i) = 1.0;
  // Copied for its size and properties, then cleared, so voxels that no warp call writes stay
  // zero. valid is cleared likewise, which also lets a caller pass the same volume in again.
  PELVAR::volume<float> out = vol;
  out = 0.0f;
  valid.reinitialize(vol.xsize(), vol.ysize(), vol.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(vol, valid);
  valid = static_cast<char>(0);
  if (scan.IsSliceToVol()) {
    const MultiBandGroups& mbg = scan.GetMBG();
    // Each group of slices has its own movement matrix. The calls share out and valid, so neither
    // may be cleared between them.
    for (unsigned int tp = 0; tp < mbg.NGroups(); tp++)
      PELVAR::apply_warp(vol, I, d, I, scan.ForwardMovementMatrix(tp), mbg.SlicesAtTimePoint(tp), out, valid,
                         Utilities::NoOfThreads(0));
  }
  else {
    PELVAR::apply_warp(vol, I, d, I, scan.ForwardMovementMatrix(), std::vector<unsigned int>(), out, valid,
                       Utilities::NoOfThreads(0));
  }
  return out;
}

} // namespace

// The comparison is made in scan space: the prediction is warped to the scan, and the scan itself
// is not interpolated here. s counts within scan type st, not over all scans.
DiffStats DravelUtils::GetSliceWiseStats(const DravelCommandLineOptions& clo, ScanType st, const PELVAR::volume<float>& pred,
                                         std::shared_ptr<const PELVAR::volume<float>> susc,
                                         const PELVAR::volume<float>& pmask, const ECScanManager& sm, unsigned int s,
                                         unsigned int iter, unsigned int dl) try
{
  const ECScan& scan = sm.Scan(s, st);
  // The field, its validity and its Jacobian depend on the scan alone, so the prediction
  // and the brain mask share one field; the mask only needs its own sampling validity.
  PELVAR::volume<float> mask(pred, PELVAR::fullcopy);
  // Only the size and properties of pred are wanted. The field call below supplies the mask
  // contents and the Jacobian, so it must come before either is used.
  mask = 0.0f;
  PELVAR::volume<float> jac(Utilities::NoOfThreads(0));
  const PELVAR::volume<float> d = scan.FieldForModelToScanTransform(susc, mask, jac);
  PELVAR::volume<char> valid(Utilities::NoOfThreads(0));
  PELVAR::volume<float> pios = resample_into_scan(pred, d, scan, valid);
  // Scales the warped prediction by the Jacobian. This has to come before jac is binarised further
  // down, after which it is a 0/1 mask and no longer a scale factor.
  pios *= jac;
  // Overwrites valid from the previous call, so the validity multiplied into mask next is that of
  // the brain mask. The product keeps only voxels inside both masks.
  PELVAR::volume<float> bios = resample_into_scan(pmask * sm.Mask(), d, scan, valid);
  mask *= ConvertMaskToFloat(valid);
  // Voxels at the edge of the brain, and those the field compresses, stretches or folds
  // strongly, are left out. Both bounds are inclusive.
  bios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
  mask *= bios;
  jac.binarise(0.0f, static_cast<float>(clo.OLUpperThresholdJacobianMask()), PELVAR::inclusive, false);
  mask *= jac;
  PELVAR::volume<float> diff = scan.GetOriginalIma();
  // Scan minus prediction, so lost signal shows up as negative differences.
  diff -= pios;
  DiffStats stats(diff, mask);
  // The list of scans to debug is matched against the global index, so s has to be translated
  // first.
  if (dl > 2 && clo.DebugIndicies().IsAmongIndicies(sm.GetGlobalIndex(s, st))) {
    diff *= mask;
    std::string prefix = "DRAVEL_DEBUG_";
    if (st == ScanType::b0) prefix += "b0";
    else if (st == ScanType::DWI) prefix += "DWI";
    else if (st == ScanType::fMRI) prefix += "fMRI";
    char fname[256];
    // Iteration 3 of a DWI scan with global index 17 gives DRAVEL_DEBUG_DWI_repol_diff_03_0017.
    // The global index and the type keep files of different scans apart.
    std::snprintf(fname, sizeof(fname), "%s_repol_diff_%02u_%04u", prefix.c_str(), iter, sm.GetGlobalIndex(s, st));
    PELVAR::write_volume(diff, std::string(fname));
  }
  return stats;
} DRAVEL_CATCH("static DRAVEL::DiffStats DRAVEL::DravelUtils::GetSliceWiseStats(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, unsigned int, unsigned int, unsigned int)")

// ---- end of slice-wise statistics -------------------------------------------------------

} // namespace DRAVEL
