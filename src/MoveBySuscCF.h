// Cost function of the movement-by-susceptibility estimation: spline fields of how the
// susceptibility field changes with chosen movement parameters, scored by how well the
// scans unwarped with them agree with their predictions.
#ifndef MoveBySuscCF_h
#define MoveBySuscCF_h

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelCommandLineOptions.h"
#include "DravelHelperClasses.h"
#include "ECScanClasses.h"
#include "lintaro/lintaro.h"
#include "orvik/BFMatrix.h"
#include "orvik/nonlin.h"
#include "pelvar/pelvar.h"
#include "sondel/splinefield.h"

namespace DRAVEL {

using ImageVec = std::vector<PELVAR::volume<float>>;
using BpeVec = std::vector<unsigned int>;
using BlockList = std::vector<std::vector<std::shared_ptr<ORVIK::BFMatrix>>>;

// Parameters, scan lists, masks and running sums all live here, so that cf, grad and hess can draw
// on one pass over the scans instead of each making its own. Calls at an unchanged parameter
// vector can therefore share that work, and the _utd and _m_utd flags record whether it still
// holds.
class MoveBySuscCFImpl
{
public:
  // The scan manager is kept by reference and must outlive this object, whereas the options and
  // the index lists are held as the object's own copies.
  MoveBySuscCFImpl(ECScanManager& sm, const DravelCommandLineOptions& clo, const std::vector<unsigned int>& b0s,
                   const std::vector<unsigned int>& dwis, const std::vector<unsigned int>& mps, unsigned int order,
                   bool ujm, double ksp);

  double cf(const NEWMAT::ColumnVector& p);
  NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p);
  std::shared_ptr<ORVIK::BFMatrix> hess(const NEWMAT::ColumnVector& p, std::shared_ptr<ORVIK::BFMatrix> iptr);
  // Stores the new weight without clearing _utd or _m_utd, so a change of lambda alone does not
  // mark the summed images as stale.
  void SetLambda(double lambda) { _lmbd = lambda; }
  NEWMAT::ReturnMatrix Par() const { return get_field_parameters(); }
  unsigned int NPar() const { return total_no_of_parameters(); }
  void WriteFirstOrderFields(const std::string& fname) const;
  void WriteSecondOrderFields(const std::string& fname) const;
  // Clears both up-to-date flags but leaves _pushed, the coefficients and the recalculation
  // counter as they are. It is needed when something the sums depend on has changed outside this
  // object, since the parameter vector alone would not reveal that.
  void ResetCache() { _utd = false; _m_utd = false; }
  // Least-squares coefficients (a parameter column) of first-order fields given as
  // volumes (4D, one per movement parameter, Hz per mm or per radian).
  NEWMAT::ReturnMatrix CoefficientsOfFields(const PELVAR::volume<float>& fields) const;

  unsigned int no_of_first_order_fields() const { return static_cast<unsigned int>(_mps.size()); }
  // One field per unordered pair of movement parameters, squares included, because the products ij
  // and ji are the same. With 3 parameters that is 3*4/2 = 6, giving 9 fields together with the
  // first-order ones. Any order other than 1 takes this branch.
  unsigned int no_of_second_order_fields() const { return _order == 1 ? 0 : (no_of_first_order_fields() * (no_of_first_order_fields() + 1)) / 2; }
  unsigned int no_of_fields() const { return no_of_first_order_fields() + no_of_second_order_fields(); }
  // Reads the first spline field as representative of them all, so _sp1 must already hold at least
  // one field and the fields must share the same knot layout.
  unsigned int no_of_parameters_per_field() const { return _sp1[0]->NCoef(); }
  // Length of the parameter vector and side of the square Hessian: 9 fields of 1000 coefficients
  // each would give 9000.
  unsigned int total_no_of_parameters() const { return no_of_fields() * no_of_parameters_per_field(); }
  // Release marks the local copy as disposable so that NEWMAT can hand over its storage on return;
  // calling it on _cp itself would let the member be emptied.
  NEWMAT::ReturnMatrix get_field_parameters() const { NEWMAT::ColumnVector c = _cp; c.Release(); return c; }
  // Sums built from the previous fields no longer describe the object once _cp changes, so new
  // parameters have to go through here rather than straight into _cp.
  void set_field_parameters(ECScanManager& sm, const NEWMAT::ColumnVector& p);
  double lambda() const { return _lmbd; }
  double pi() const { return 3.141592653589793; }
  ORVIK::BFMatrixPrecisionType hessian_precision() const { return _hp; }
  // This and the next two accessors are not const, unlike their neighbours, so const methods
  // cannot call them. The const submatrix methods get the mask and voxel count as arguments
  // instead.
  const PELVAR::volume<float>& mask();
  const PELVAR::volume<char>& cmask();
  unsigned int nvox();
  const std::vector<unsigned int>& knot_spacing() const { return _ksp; }

  // Second-order Hessian blocks and their index maps.
  using IndexMap = std::vector<std::vector<std::vector<unsigned int>>>;
  // The flat number i runs over the np*(np+1)/2 unordered pairs, so for np = 3 it must stay below
  // 6.
  std::pair<unsigned int, unsigned int> get_second_order_index_pair(unsigned int i, unsigned int np) const;
  std::vector<unsigned int> make_index_vector(const std::pair<unsigned int, unsigned int>& p1,
                                              const std::pair<unsigned int, unsigned int>& p2, unsigned int np) const;
  std::vector<unsigned int> make_index_vector(const std::pair<unsigned int, unsigned int>& p1, unsigned int i,
                                              unsigned int np) const;
  // Different pairs of second-order fields can carry the same product of movement parameters:
  // (0,1) with (2,3) weights a scan exactly as (0,2) with (1,3) does. The map holds an index
  // vector per block position so that such repeats can be recognised.
  IndexMap build_second_order_pmap() const;
  IndexMap build_cross_pmap() const;
  bool is_first_index_pair(unsigned int i, unsigned int j, const std::vector<unsigned int>& ivec,
                           const IndexMap& pmap) const;
  // Gives the position whose block can stand in for later ones with the same index vector; blocks
  // are held by shared pointer, so repeats need not be copied.
  std::pair<unsigned int, unsigned int> find_first_index_pair(const std::vector<unsigned int>& ivec,
                                                              const IndexMap& pmap) const;
  // Adds one scan's contribution to the member sums, from its image and derivative and the
  // movement parameters in p. The sums must be sized and zeroed beforehand.
  void recalculate_sum_so_imas_for_hess(const NEWMAT::ColumnVector& p, const BpeVec& bpe,
                                        const PELVAR::volume<float>& ima, const PELVAR::volume<float>& deriv);
  void recalculate_sum_cross_imas_for_hess(const NEWMAT::ColumnVector& p, const BpeVec& bpe,
                                           const PELVAR::volume<float>& ima, const PELVAR::volume<float>& deriv);
  // Works from sums passed in and delivers the blocks through subm, leaving the object unchanged.
  // The derivative-by-derivative sums need no key, while those involving the image are kept apart
  // per BpeVec.
  void calculate_second_order_subm(const std::vector<ImageVec>& sop_dfdf,
                                   const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                                   const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                                   const PELVAR::volume<char>& lmask, unsigned int nvox, BlockList& subm) const;
  void calculate_cross_subm(const std::vector<ImageVec>& sop_dfdf,
                            const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                            const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                            const PELVAR::volume<char>& lmask, unsigned int nvox, BlockList& subm) const;
  void calculate_first_order_subm(const std::vector<ImageVec>& sop_dfdf,
                                  const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                                  const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                                  const PELVAR::volume<char>& lmask, unsigned int nvox, BlockList& subm) const;
  // Relies on the symmetry of the diagonal parts of the Hessian: a block above the diagonal is the
  // transpose of its mirror below, so the lower ones suffice.
  std::shared_ptr<ORVIK::BFMatrix> concatenate_subdiag_subm(const BlockList& subm, unsigned int n) const;
  // First-by-second-order blocks form a rectangle with no symmetry to exploit. With 3 movement
  // parameters it spans 3 fields one way and 6 the other.
  std::shared_ptr<ORVIK::BFMatrix> concatenate_rect_subm(const BlockList& subm, unsigned int m, unsigned int n) const;
  NEWMAT::ReturnMatrix stl2newmat(const std::vector<double>& stl) const;

  // How many times the per-scan pass ran (it is the expensive step; tests watch it).
  unsigned int NoOfRecalculations() const { return _nrecalc; }

private:
  ECScanManager& _sm;
  DravelCommandLineOptions _clo;
  std::vector<unsigned int> _b0s;
  std::vector<unsigned int> _dwis;
  std::vector<unsigned int> _mps;
  unsigned int _order;
  bool _ujm;
  double _lmbd;
  std::vector<unsigned int> _ksp;
  std::vector<std::shared_ptr<SONDEL::splinefield>> _sp1;
  std::vector<std::vector<std::shared_ptr<SONDEL::splinefield>>> _sp2;
  // Coefficients of all fields in one column, the same vector that Par returns and NPar measures.
  NEWMAT::ColumnVector _cp;
  NEWMAT::ColumnVector _hypar;
  PELVAR::volume<float> _mask;
  PELVAR::volume<char> _cmask;
  unsigned int _nvox;
  unsigned int _nthr;
  ORVIK::BFMatrixPrecisionType _hp;
  bool _bno;
  bool _utd;
  bool _m_utd;
  bool _pushed;   // fields of _cp have been pushed into the scan manager
  unsigned int _nrecalc;

  // Movement parameters are one number per scan, so weighted images can be summed over scans
  // before any spline algebra. Two scans with values 0.1 and 0.2 enter a squared term with weights
  // 0.01 and 0.04. The cost of the later steps then does not grow with the number of scans.
  PELVAR::volume<float> _sum_sqr_diff;
  ImageVec _sum_fo_deriv_diff;
  std::map<BpeVec, ImageVec> _sum_fo_ima_diff;
  std::vector<ImageVec> _sum_so_deriv_diff;
  std::map<BpeVec, std::vector<ImageVec>> _sum_so_ima_diff;
  // From here on the sums serve the Hessian and are indexed by two fields, where the gradient sums
  // above need just one.
  std::vector<ImageVec> _sum_fo_deriv_deriv;
  std::map<BpeVec, std::vector<ImageVec>> _sum_fo_ima_ima;
  std::map<BpeVec, std::vector<ImageVec>> _sum_fo_deriv_ima;
  std::vector<ImageVec> _sum_so_deriv_deriv;
  std::map<BpeVec, std::vector<ImageVec>> _sum_so_ima_ima;
  std::map<BpeVec, std::vector<ImageVec>> _sum_so_deriv_ima;
  std::vector<ImageVec> _sum_cross_deriv_deriv;
  std::map<BpeVec, std::vector<ImageVec>> _sum_cross_ima_ima;
  std::map<BpeVec, std::vector<ImageVec>> _sum_cross_deriv_ima;

  void recalculate_sum_images();
  void resize_containers_for_sum_images_for_grad(const std::vector<std::vector<unsigned int>>& indx,
                                                 const std::vector<ScanType>& st);
  void resize_containers_for_sum_images_for_hess(const std::vector<std::vector<unsigned int>>& indx,
                                                 const std::vector<ScanType>& st);
  // The sums accumulate, so they must be cleared before each new pass or earlier scans would be
  // counted twice.
  void set_sum_images_to_zero(const PELVAR::volume<float>& mask);
  std::shared_ptr<ORVIK::BFMatrix> first_order_block(const SONDEL::splinefield& sp, const PELVAR::volume<float>& dfdf,
                                                     const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                                                     const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                                                     unsigned int i, unsigned int j, const PELVAR::volume<float>& ones,
                                                     const PELVAR::volume<char>& lmask, unsigned int nvox) const;
  void write_fields(const std::string& fname, bool second) const;
  // The two services that differ between the builds (src/cpu/, src/cuda/).
  std::shared_ptr<DWIPredictionMaker> load_prediction_maker(ScanType st, PELVAR::volume<float>& mask) const;
  // Voxels the diffusion predictor's hyperparameter sample can be drawn from.
  unsigned int hyperparameter_sample_voxels() const;
  // Returns the unwarped image and fills deriv in the same call, giving the pair that the summing
  // methods take as ima and deriv.
  PELVAR::volume<float> unwarped_scan_with_derivatives(unsigned int indx, ScanType st,
                                                       PELVAR::volume<float>& deriv) const;
};

// Adapts the implementation to the optimiser's interface, whose cf, grad and hess are const.
// Constness does not extend through the pointer, so these can still update the implementation's
// cached sums.
class MoveBySuscCF : public ORVIK::NonlinCF
{
public:
  MoveBySuscCF(ECScanManager& sm, const DravelCommandLineOptions& clo, const std::vector<unsigned int>& b0s,
               const std::vector<unsigned int>& dwis, const std::vector<unsigned int>& mps, unsigned int order,
               double ksp);
  ~MoveBySuscCF();
  // Copying is disabled because a copied raw pointer would leave two objects sharing one
  // implementation.
  MoveBySuscCF(const MoveBySuscCF&) = delete;
  MoveBySuscCF& operator=(const MoveBySuscCF&) = delete;

  NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p) const override;
  std::shared_ptr<ORVIK::BFMatrix> hess(const NEWMAT::ColumnVector& p,
                                        std::shared_ptr<ORVIK::BFMatrix> iptr) const override;
  double cf(const NEWMAT::ColumnVector& p) const override;
  void SetLambda(double lambda);
  NEWMAT::ReturnMatrix Par() const;
  unsigned int NPar() const;
  void WriteFirstOrderFields(const std::string& fname) const;
  void WriteSecondOrderFields(const std::string& fname) const;
  void ResetCache();
  NEWMAT::ReturnMatrix CoefficientsOfFields(const PELVAR::volume<float>& fields) const;
  // The implementation, for the tests of its parts.
  MoveBySuscCFImpl& Impl() const { return *_pimpl; }

private:
  MoveBySuscCFImpl* _pimpl;
};

} // namespace DRAVEL

#endif
