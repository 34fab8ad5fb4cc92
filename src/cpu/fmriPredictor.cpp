// The CPU bodies of the fmriPredictor prediction forms; the GPU build has its own.
#define DRAVEL_WRAP_FILE "fmriPredictor.cpp"
#include "fmriPredictor.h"

namespace DRAVEL {

// Builds predicted volumes on the host in two steps: pred_vec() gives a row vector for the
// requested scan, and a predict_image(s)_cpu() call uses it to fill the output. Each form first
// requires a populated and valid predictor and throws otherwise. The const and non-const
// single-scan forms do the same work, while the vector form hands its scans to one joint call.
PELVAR::volume<float> fmriPredictor::Predict(unsigned int indx, bool exclude) const try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict:const: Not yet ready for predictions");
  const arma::rowvec pv = pred_vec(indx, exclude);
  // The copy of a stored scan supplies the grid and header; its intensities are zeroed before the
  // prediction is filled in.
  PELVAR::volume<float> pi = *_slist[0].SPtr(0);
  pi = 0.0f;
  predict_image_cpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::fmriPredictor::Predict(unsigned int, bool) const")

PELVAR::volume<float> fmriPredictor::Predict(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict:non-const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict:non-const: Not yet ready for predictions");
  const arma::rowvec pv = pred_vec(indx, exclude);
  PELVAR::volume<float> pi = *_slist[0].SPtr(0);
  pi = 0.0f;
  predict_image_cpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::fmriPredictor::Predict(unsigned int, bool)")

std::vector<PELVAR::volume<float>> fmriPredictor::Predict(const std::vector<unsigned int>& indicies, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict: Not yet ready for predictions");
  // Entry i of pi and of pvecs belongs to indicies[i]. The volumes start default-constructed here,
  // without the copied grid that the single-scan forms prepare.
  std::vector<PELVAR::volume<float>> pi(indicies.size());
  std::vector<arma::rowvec> pvecs(indicies.size());
  for (size_t i = 0; i < indicies.size(); i++) pvecs[i] = pred_vec(indicies[i], exclude);
  predict_images_cpu(indicies, exclude, pvecs, pi);
  return pi;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::fmriPredictor::Predict(const std::vector<unsigned int> &, bool)")

} // namespace DRAVEL
