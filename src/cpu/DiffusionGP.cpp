// The CPU bodies of the DiffusionGP prediction forms; the GPU build has its own.
#define DRAVEL_WRAP_FILE "DiffusionGP.cpp"
#include "DiffusionGP.h"

namespace DRAVEL {

PELVAR::volume<float> DiffusionGP::Predict(unsigned int indx, bool exclude) const try
{
  // The two conditions are tested apart, and before _Kmat is used, so that the message tells a
  // missing scan from a model that is not ready.
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict:const: Not yet ready for predictions");
  const NEWMAT::RowVector pv = _Kmat->PredVec(indx, exclude);
  PELVAR::volume<float> pi;
  // The same indx and exclude go to PredVec and to this call, so the weights and the image formed
  // from them refer to the same case; pi starts empty and is the output.
  predict_image_cpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::DiffusionGP::Predict(unsigned int, bool) const")

PELVAR::volume<float> DiffusionGP::Predict(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict:non-const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict:non-const: Not yet ready for predictions");
  // The steps are those of the const overload; only the message texts differ.
  const NEWMAT::RowVector pv = _Kmat->PredVec(indx, exclude);
  PELVAR::volume<float> pi;
  predict_image_cpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::DiffusionGP::Predict(unsigned int, bool)")

std::vector<PELVAR::volume<float>> DiffusionGP::Predict(const std::vector<unsigned int>& indicies, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict: Not yet ready for predictions");
  // Both vectors are sized to the request so that position i links index, weights and image: for
  // {4, 9}, pvecs[1] and pi[1] belong to scan 9.
  std::vector<PELVAR::volume<float>> pi(indicies.size());
  std::vector<NEWMAT::RowVector> pvecs(indicies.size());
  // The weights of every requested scan are ready before the images are predicted in one call. A
  // repeated index is computed again, and the result keeps the order of the request.
  for (size_t i = 0; i < indicies.size(); i++) pvecs[i] = _Kmat->PredVec(indicies[i], exclude);
  predict_images_cpu(indicies, exclude, pvecs, pi);
  return pi;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::DiffusionGP::Predict(const std::vector<unsigned int> &, bool)")

std::vector<PELVAR::volume<float>> DiffusionGP::Predict(const std::vector<unsigned int>& indicies, bool exclude) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict:const: Not yet ready for predictions");
  std::vector<PELVAR::volume<float>> pi(indicies.size());
  std::vector<NEWMAT::RowVector> pvecs(indicies.size());
  // As in the non-const form, each position gets its own prediction vector, and all of them share
  // one exclude setting.
  for (size_t i = 0; i < indicies.size(); i++) pvecs[i] = _Kmat->PredVec(indicies[i], exclude);
  predict_images_cpu(indicies, exclude, pvecs, pi);
  return pi;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::DiffusionGP::Predict(const std::vector<unsigned int> &, bool) const")

} // namespace DRAVEL
