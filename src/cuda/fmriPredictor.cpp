// dravel_gpu's fmriPredictor predictions: weights from the session's covariance matrix
// on the host, the weighted sums of the session's scans on the device.
#include "fmriPredictor.h"

#include <vector>

#include "DravelException.h"
#include "cuda/CudaVolume.h"

namespace DRAVEL {

namespace {

// An output of another size than the scans takes their size and geometry; one of the
// right size keeps its own geometry. Either way its voxels are overwritten.
void prepare_output(const PELVAR::volume<float>& ref, PELVAR::volume<float>& pi)
{
  if (pi.xsize() != ref.xsize() || pi.ysize() != ref.ysize() || pi.zsize() != ref.zsize()) {
    pi.reinitialize(ref.xsize(), ref.ysize(), ref.zsize(), Utilities::NoOfThreads(0));
    PELVAR::copybasicproperties(ref, pi);
  }
}

// Element (0-based) of the prediction vector that weights session scan s of a scan at
// session position own: with exclusion the scan itself has none and the later ones
// move down by one.
arma::uword weight_element(unsigned int s, unsigned int own, bool exclude)
{
  return exclude && s > own ? s - 1 : s;
}

} // namespace

PELVAR::volume<float> fmriPredictor::Predict(unsigned int indx, bool exclude) const try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict:const: Not yet ready for predictions");
  const arma::rowvec pv = pred_vec(indx, exclude);
  PELVAR::volume<float> pi = *_slist[0].SPtr(0);
  pi = 0.0f;
  predict_image_gpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::fmriPredictor::Predict(unsigned int, bool) const")

PELVAR::volume<float> fmriPredictor::Predict(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict:non-const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict:non-const: Not yet ready for predictions");
  const arma::rowvec pv = pred_vec(indx, exclude);
  PELVAR::volume<float> pi = *_slist[0].SPtr(0);
  pi = 0.0f;
  predict_image_gpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::fmriPredictor::Predict(unsigned int, bool)")

std::vector<PELVAR::volume<float>> fmriPredictor::Predict(const std::vector<unsigned int>& indicies, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict: Not yet ready for predictions");
  std::vector<PELVAR::volume<float>> pi(indicies.size());
  std::vector<arma::rowvec> pvecs(indicies.size());
  for (size_t i = 0; i < indicies.size(); i++) pvecs[i] = pred_vec(indicies[i], exclude);
  predict_images_gpu(indicies, exclude, pvecs, pi);
  return pi;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::fmriPredictor::Predict(const std::vector<unsigned int> &, bool)")

// pi = session mean + sum over the session's used scans s of (float) w_s * y_s,
// accumulated in float on the device; indx is a global scan index.
void fmriPredictor::predict_image_gpu(unsigned int indx, bool exclude, const arma::rowvec& pvec,
                                      PELVAR::volume<float>& pi) const try
{
  const int gi = static_cast<int>(indx);
  const unsigned int n = no_of_scans_in_same_session(gi);
  if (pvec.n_elem != n - (exclude ? 1u : 0u)) throw DravelException("fmriPredictor::predict_image_gpu: Wrong length pvec");
  prepare_output(*first_imptr(), pi);
  CudaVolume pcv(pi, false);
  pcv = 0.0f;
  const unsigned int sindx = static_cast<unsigned int>(index_in_session(gi));
  CudaVolume scan;  // one device image, reused for every session scan
  for (unsigned int s = 0; s < n; s++) {
    if (exclude && s == sindx) continue;
    scan = *imptr_from_same_session(gi, static_cast<int>(s));
    pcv.MultiplyAndAddToMe(scan, static_cast<float>(pvec(weight_element(s, sindx, exclude))));
  }
  const CudaVolume mean(*meanptr_from_same_session(gi));
  pcv += mean;
  pcv.GetVolume(pi);
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::predict_image_gpu(unsigned int, bool, const arma::rowvec &, PELVAR::volume<float> &) const")

// A list from one session: each session scan goes to the device once and is added
// into every prediction of the list.
void fmriPredictor::predict_images_gpu(const std::vector<unsigned int>& indicies, bool exclude,
                                       const std::vector<arma::rowvec>& pvecs,
                                       std::vector<PELVAR::volume<float>>& pi) const try
{
  if (indicies.size() != pvecs.size() || indicies.size() != pi.size())
    throw DravelException("fmriPredictor::predict_images_gpu: mismatch among indicies, pvecs and pi");
  if (!all_in_same_session(indicies))
    throw DravelException("fmriPredictor::predict_images_gpu: indicies are in different sessions");
  if (indicies.empty()) return;
  const int g0 = static_cast<int>(indicies[0]);
  const unsigned int n = no_of_scans_in_same_session(g0);
  for (const arma::rowvec& pv : pvecs)
    if (pv.n_elem != n - (exclude ? 1u : 0u))
      throw DravelException("fmriPredictor::predict_images_gpu: pvec with wrong length");
  std::vector<unsigned int> own(indicies.size());
  for (size_t i = 0; i < indicies.size(); i++) own[i] = static_cast<unsigned int>(index_in_session(static_cast<int>(indicies[i])));
  std::vector<CudaVolume> pcvs(indicies.size());
  const PELVAR::volume<float>& ref = *first_imptr();
  for (size_t i = 0; i < indicies.size(); i++) {
    prepare_output(ref, pi[i]);
    pcvs[i] = CudaVolume(pi[i], false);
    pcvs[i] = 0.0f;
  }
  const CudaVolume mean(*meanptr_from_same_session(g0));
  CudaVolume scan;
  for (unsigned int s = 0; s < n; s++) {
    scan = *imptr_from_same_session(g0, static_cast<int>(s));
    for (size_t i = 0; i < indicies.size(); i++) {
      if (exclude && s == own[i]) continue;
      pcvs[i].MultiplyAndAddToMe(scan, static_cast<float>(pvecs[i](weight_element(s, own[i], exclude))));
    }
  }
  for (size_t i = 0; i < indicies.size(); i++) {
    pcvs[i] += mean;
    pcvs[i].GetVolume(pi[i]);
  }
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::predict_images_gpu(const std::vector<unsigned int> &, bool, const std::vector<arma::rowvec> &, std::vector<PELVAR::volume<float>> &) const")

} // namespace DRAVEL
