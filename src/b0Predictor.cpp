// The mean predictor of volumes without diffusion weighting: slot bookkeeping,
// input data and image output.
#include "b0Predictor.h"

#include "pelvar/imageio.h"

namespace DRAVEL {

std::vector<PELVAR::volume<float>> b0Predictor::Predict(const std::vector<unsigned int>& indicies,
                                                        bool exclude) try
{
  (void)exclude;
  // The indices are not range-checked, since only their number matters: {7, 900} gives two mean
  // images. An empty list returns an empty vector without reaching the validity check in
  // predict().
  std::vector<PELVAR::volume<float>> rval(indicies.size());
  for (auto& r : rval) r = predict();
  return rval;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::b0Predictor::Predict(const std::vector<unsigned int> &, bool)")

PELVAR::volume<float> b0Predictor::InputData(unsigned int indx) const try
{
  // This test guarantees that no slot holds a null pointer before one is dereferenced. With zero
  // slots it passes, and the range check below then refuses any index.
  if (!IsPopulated()) throw DravelException("b0Predictor::InputData: Not yet fully populated");
  if (indx >= _sptrs.size()) throw DravelException("b0Predictor::InputData: indx out of range");
  return *_sptrs[indx];
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::b0Predictor::InputData(unsigned int) const")

std::vector<PELVAR::volume<float>> b0Predictor::InputData(const std::vector<unsigned int>& indx) const try
{
  if (!IsPopulated()) throw DravelException("b0Predictor::InputData: Not yet fully populated");
  // The whole list is checked before any image is fetched, so one bad index fails the call at
  // once.
  for (unsigned int i : indx)
    if (i >= _sptrs.size()) throw DravelException("b0Predictor::InputData: indx out of range");
  std::vector<PELVAR::volume<float>> rval(indx.size());
  for (size_t i = 0; i < indx.size(); i++) rval[i] = *_sptrs[indx[i]];
  return rval;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::b0Predictor::InputData(const std::vector<unsigned int> &) const")

// Once true the answer stays true until SetNoOfScans adds slots.
bool b0Predictor::IsPopulated() const
{
  if (_pop) return true;
  // Assume full and let the first empty slot disprove it; with no slots at all the answer is
  // therefore true, which is why EvaluateModel also tests for an empty set.
  _pop = true;
  for (const auto& s : _sptrs)
    if (!s) { _pop = false; break; }
  return _pop;
}

void b0Predictor::SetNoOfScans(unsigned int n) try
{
  if (n == _sptrs.size()) return;
  if (n > _sptrs.size()) {
    // Existing scans keep their slots and the new ones start as null pointers, so the cached _pop
    // has to be cleared or IsPopulated would go on answering true.
    _sptrs.resize(n);
    _pop = false;
    _valid = false;
  } else {
    // Shrinking drops the scans at the end, and a mean formed with them no longer describes the
    // set.
    _sptrs.resize(n);
    _valid = false;
    // The empty slots may have been among those dropped: with five slots of which only 3 and 4 are
    // empty, shrinking to three leaves a full set. The call is made for its side effect of
    // updating _pop.
    if (!_pop) IsPopulated();
  }
} DRAVEL_CATCH("virtual void DRAVEL::b0Predictor::SetNoOfScans(unsigned int)")

void b0Predictor::SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) try
{
  (void)dp;
  std::lock_guard<std::mutex> lock(_set_mutex);
  if (indx >= _sptrs.size()) throw DravelException("b0Predictor::SetScan: Invalid image index");
  if (_sptrs[0] && !PELVAR::samesize(*_sptrs[0], scan))
    throw DravelException("b0Predictor::SetScan: Wrong image dimension");
  _sptrs[indx] = std::make_shared<PELVAR::volume<float>>(scan);
} DRAVEL_CATCH("virtual void DRAVEL::b0Predictor::SetScan(const PELVAR::volume<float> &, const DRAVEL::DiffPara &, unsigned int)")

void b0Predictor::WriteImageData(const std::string& fname) const try
{
  if (!IsPopulated()) throw DravelException("b0Predictor::WriteImageData: Not yet fully populated");
  for (size_t i = 0; i < _sptrs.size(); i++) {
    std::string num = std::to_string(i);
    // The size test keeps the unsigned subtraction from wrapping once numbers pass three digits: 7
    // becomes 007, while 1000 stays as it is.
    if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
    PELVAR::write_volume(*_sptrs[i], fname + "_" + num);
  }
  PELVAR::write_volume(_mean, fname + "_mean");
  PELVAR::write_volume(_var, fname + "_var");
  PELVAR::write_volume(_mask, fname + "_mask");
} DRAVEL_CATCH("virtual void DRAVEL::b0Predictor::WriteImageData(const std::string &) const")

} // namespace DRAVEL
