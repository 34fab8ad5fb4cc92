/*
 * Scores how well an image moved by a parameter vector matches a reference, and gives an optimiser
 * the slope of that score. The constructors fix the intensity limits, build the two histogram
 * helpers from them and hand the volumes to an implementation object, so repeated evaluations bin
 * intensities alike. The parameters are forwarded together with _pe_dir, which is -1 for the
 * six-parameter form and 0 or 1 for a shift along one axis.
 */
#include "PostDravelCF.h"

namespace DRAVEL {

PostDravelCF::PostDravelCF(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                           const PELVAR::volume<float>& mask, unsigned int nbins) try
  : ORVIK::NonlinCF(), _pe_dir(-1), _lim{nbins, ref.robustmin(), ref.robustmax(), ima.robustmin(), ima.robustmax()},
    _fwd_mih(nbins, _lim.ref_min, _lim.ref_max, _lim.ima_min, _lim.ima_max),
    _bwd_mih(nbins, _lim.ima_min, _lim.ima_max, _lim.ref_min, _lim.ref_max),
    _pimpl(new PostDravelCFImpl(ref, ima, mask))
{
} DRAVEL_CATCH("DRAVEL::PostDravelCF::PostDravelCF(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, unsigned int)")

PostDravelCF::PostDravelCF(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                           const PELVAR::volume<float>& mask, unsigned int nbins, unsigned int pe_dir) try
  : ORVIK::NonlinCF(), _pe_dir(-1), _lim{nbins, ref.robustmin(), ref.robustmax(), ima.robustmin(), ima.robustmax()},
    _fwd_mih(nbins, _lim.ref_min, _lim.ref_max, _lim.ima_min, _lim.ima_max),
    _bwd_mih(nbins, _lim.ima_min, _lim.ima_max, _lim.ref_min, _lim.ref_max),
    _pimpl(new PostDravelCFImpl(ref, ima, mask))
{
  // The argument is unsigned, so a -1 passed by a caller arrives as a huge value and is refused
  // here instead of selecting the six-parameter form.
  if (pe_dir > 1) throw DravelException("PostDravelCF::PostDravelCF: pe_dir must be 0 or 1");
  _pe_dir = static_cast<int>(pe_dir);
} DRAVEL_CATCH("DRAVEL::PostDravelCF::PostDravelCF(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, unsigned int, unsigned int)")

PostDravelCF::~PostDravelCF() {}

double PostDravelCF::cf(const NEWMAT::ColumnVector& p) const try
{
  return _pimpl->cf(p, _fwd_mih, _bwd_mih, _pe_dir);
} DRAVEL_CATCH("virtual double DRAVEL::PostDravelCF::cf(const NEWMAT::ColumnVector &) const")

void PostDravelCF::cf_many(const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f) const try
{
  _pimpl->cf_many(p, _fwd_mih, _bwd_mih, _lim, _pe_dir, f);
} DRAVEL_CATCH("virtual void DRAVEL::PostDravelCF::cf_many(const std::vector<NEWMAT::ColumnVector> &, std::vector<double> &) const")

NEWMAT::ReturnMatrix PostDravelCF::grad(const NEWMAT::ColumnVector& p) const try
{
  // The one-parameter form uses only the first entry, which fits because its parameter is a
  // translation too.
  static const double dscale[6] = {0.01, 0.01, 0.01, 1e-5, 1e-5, 1e-5};
  NEWMAT::ColumnVector q = p;
  const double base = cf(q);  // refuses a parameter vector of the wrong length
  NEWMAT::ColumnVector g(p.Nrows());
  for (int i = 1; i <= p.Nrows(); i++) {
    // One parameter is shifted at a time and put back before the next, so a gradient takes one
    // evaluation more than there are parameters: seven for six, two for one.
    q(i) += dscale[i - 1];
    g(i) = (cf(q) - base) / dscale[i - 1];
    q(i) -= dscale[i - 1];
  }
  g.Release();
  return g;
} DRAVEL_CATCH("virtual NEWMAT::ReturnMatrix DRAVEL::PostDravelCF::grad(const NEWMAT::ColumnVector &) const")

PELVAR::volume<float> PostDravelCF::GetTransformedIma(const NEWMAT::ColumnVector& p) const try
{
  return _pimpl->GetTransformedIma(p, _pe_dir);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::PostDravelCF::GetTransformedIma(const NEWMAT::ColumnVector &) const")

} // namespace DRAVEL
