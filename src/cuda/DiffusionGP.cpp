// dravel_gpu's DiffusionGP predictions: the weights k K^-1 come from the covariance
// matrix on the host, the weighted sums of the stored scans are formed on the device.
#include "DiffusionGP.h"

#include <vector>

#include "DravelException.h"
#include "cuda/CudaVolume.h"

namespace DRAVEL {

namespace {

// An output of another size than the stored scans takes their size and geometry; one
// of the right size keeps its own geometry. Either way its voxels are overwritten.
void prepare_output(const PELVAR::volume<float>& ref, PELVAR::volume<float>& pi)
{
  if (pi.xsize() != ref.xsize() || pi.ysize() != ref.ysize() || pi.zsize() != ref.zsize()) {
    pi.reinitialize(ref.xsize(), ref.ysize(), ref.zsize(), Utilities::NoOfThreads(0));
    PELVAR::copybasicproperties(ref, pi);
  }
}

// Element (1-based) of the prediction vector of scan indx that weights stored scan s:
// without exclusion one per scan; with it scan indx has none and the later scans
// move down by one.
int weight_element(unsigned int s, unsigned int indx, bool exclude)
{
  return static_cast<int>(exclude && s > indx ? s : s + 1);
}

int expected_length(size_t nscans, bool exclude) { return static_cast<int>(nscans) - (exclude ? 1 : 0); }

} // namespace

PELVAR::volume<float> DiffusionGP::Predict(unsigned int indx, bool exclude) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict:const: Not yet ready for predictions");
  const NEWMAT::RowVector pv = _Kmat->PredVec(indx, exclude);
  PELVAR::volume<float> pi = *_sptrs[0];
  pi = 0.0f;
  predict_image_gpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::DiffusionGP::Predict(unsigned int, bool) const")

PELVAR::volume<float> DiffusionGP::Predict(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict:non-const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict:non-const: Not yet ready for predictions");
  const NEWMAT::RowVector pv = _Kmat->PredVec(indx, exclude);
  PELVAR::volume<float> pi = *_sptrs[0];
  pi = 0.0f;
  predict_image_gpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::DiffusionGP::Predict(unsigned int, bool)")

std::vector<PELVAR::volume<float>> DiffusionGP::Predict(const std::vector<unsigned int>& indicies, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict: Not yet ready for predictions");
  std::vector<PELVAR::volume<float>> pi(indicies.size());
  std::vector<NEWMAT::RowVector> pvecs(indicies.size());
  for (size_t i = 0; i < indicies.size(); i++) pvecs[i] = _Kmat->PredVec(indicies[i], exclude);
  predict_images_gpu(indicies, exclude, pvecs, pi);
  return pi;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::DiffusionGP::Predict(const std::vector<unsigned int> &, bool)")

std::vector<PELVAR::volume<float>> DiffusionGP::Predict(const std::vector<unsigned int>& indicies, bool exclude) const try
{
  std::vector<PELVAR::volume<float>> pi;
  pi.reserve(indicies.size());
  for (unsigned int i : indicies) pi.push_back(Predict(i, exclude));
  return pi;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::DiffusionGP::Predict(const std::vector<unsigned int> &, bool) const")

// pi = mean of the shell of indx + sum over the used scans s, in scan order, of
// (float) w_s * y_s, accumulated in float on the device; one stored scan at a time.
void DiffusionGP::predict_image_gpu(unsigned int indx, bool exclude, const NEWMAT::RowVector& pvec,
                                    PELVAR::volume<float>& pi) const try
{
  if (pvec.Ncols() != expected_length(_sptrs.size(), exclude))
    throw DravelException("DiffusionGP::predict_image_gpu: Wrong length pvec");
  const unsigned int g = which_mean(indx);
  prepare_output(*_sptrs[0], pi);
  CudaVolume pcv(pi, false);
  pcv = 0.0f;
  CudaVolume scan;  // one device image, reused for every stored scan
  for (unsigned int s = 0; s < _sptrs.size(); s++) {
    if (exclude && s == indx) continue;
    scan = *_sptrs[s];
    pcv.MultiplyAndAddToMe(scan, static_cast<float>(pvec(weight_element(s, indx, exclude))));
  }
  const CudaVolume mean(*_mptrs[g]);
  pcv += mean;
  pcv.GetVolume(pi);
} DRAVEL_CATCH("void DRAVEL::DiffusionGP::predict_image_gpu(unsigned int, bool, const NEWMAT::RowVector &, PELVAR::volume<float> &) const")

// The predictions of a list at once: each stored scan goes to the device once and is
// added into every prediction of the list, so the device holds the list's predictions,
// the shell means and one stored scan.
void DiffusionGP::predict_images_gpu(const std::vector<unsigned int>& indicies, bool exclude,
                                     const std::vector<NEWMAT::RowVector>& pvecs,
                                     std::vector<PELVAR::volume<float>>& pi) const try
{
  if (indicies.size() != pvecs.size() || indicies.size() != pi.size())
    throw DravelException("DiffusionGP::predict_images_gpu: mismatch among indicies, pvecs and pi");
  for (const NEWMAT::RowVector& pv : pvecs)
    if (pv.Ncols() != expected_length(_sptrs.size(), exclude))
      throw DravelException("DiffusionGP::predict_images_gpu: pvec with wrong length");
  if (indicies.empty()) return;
  std::vector<unsigned int> g(indicies.size());
  for (size_t i = 0; i < indicies.size(); i++) g[i] = which_mean(indicies[i]);
  std::vector<CudaVolume> pcvs(indicies.size());
  for (size_t i = 0; i < indicies.size(); i++) {
    prepare_output(*_sptrs[0], pi[i]);
    pcvs[i] = CudaVolume(pi[i], false);
    pcvs[i] = 0.0f;
  }
  std::vector<CudaVolume> means(_mptrs.size());
  for (size_t m = 0; m < _mptrs.size(); m++) means[m] = CudaVolume(*_mptrs[m]);
  CudaVolume scan;
  for (unsigned int s = 0; s < _sptrs.size(); s++) {
    scan = *_sptrs[s];
    for (size_t i = 0; i < indicies.size(); i++) {
      if (exclude && s == indicies[i]) continue;
      pcvs[i].MultiplyAndAddToMe(scan, static_cast<float>(pvecs[i](weight_element(s, indicies[i], exclude))));
    }
  }
  for (size_t i = 0; i < indicies.size(); i++) {
    pcvs[i] += means[g[i]];
    pcvs[i].GetVolume(pi[i]);
  }
} DRAVEL_CATCH("void DRAVEL::DiffusionGP::predict_images_gpu(const std::vector<unsigned int> &, bool, const std::vector<NEWMAT::RowVector> &, std::vector<PELVAR::volume<float>> &) const")

} // namespace DRAVEL
