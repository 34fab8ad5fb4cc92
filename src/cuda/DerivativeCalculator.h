// One scan's derivative images for a Gauss-Newton step, with the prediction, the mask
// and the Jacobian they belong to, all in the scan's space and in device memory. Every
// derivative is a finite difference: D = M (P(p + h) - P(p)) / h, P the Jacobian-
// modulated prediction in scan space and M the mask of voxels where it is valid.
#ifndef DerivativeCalculator_h
#define DerivativeCalculator_h

#include <memory>
#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "cuda/CudaVolume.h"

namespace DRAVEL {

class ECScan;
class LongECModel;
class SliceDerivModulator;

// Old: every derivative by resampling through the model-to-scan transform of the
// perturbed scan. Mixed: through the explicitly inverted field of the perturbed scan,
// the higher cosine terms of slice-to-volume movement as slice-weighted copies of
// their rigid-body derivative. LongEC: derivatives of a long time-constant EC model.
enum class DerivType { Old, Mixed, LongEC };

// The points at which general_transform samples a volume on the scan's grid into scan
// space through dfield (the model-to-scan field in mm), with no affine part of its own.
void model_to_scan_points(const CudaVolume& vol, const ECScan& scan, const CudaVolume4D& dfield,
                          CudaImageCoordinates& pts);
// Whether a and b map voxels to mm and back by the very same matrices: then one set of
// those points serves both.
bool same_grid_matrices(const CudaVolume& a, const CudaVolume& b);

// The device buffers of one scan's long-EC derivatives, which a host thread lends to
// its next scan: each is written before it is read (as between two parameters of one
// scan), so a lent one is used as it is, neither allocated nor zeroed again.
struct LongECBuffers
{
  CudaVolume4D derivs;
  CudaVolume raw, valid, perturbed, jac, unchanged;
  thrust::device_vector<int> ids, cand;
  // Written at listed points only, from the grid; never from what it holds.
  std::unique_ptr<CudaImageCoordinates> coord;
};

class DerivativeCalculator
{
public:
  // The scan's parameters are perturbed and put back during Mixed; an empty susc is
  // no susceptibility field.
  DerivativeCalculator(CudaVolume& pred, CudaVolume& pmask, ECScan& scan, const CudaVolume& susc,
                       ParametersType whichp, float fwhm, DerivType dt);
  // A non-null lent gives its buffers to the derivative images and the temporaries:
  // those a previous scan handed back with ReleaseDerivatives are reused as they are.
  DerivativeCalculator(const CudaVolume& pred, const CudaVolume& pmask, const ECScan& scan, unsigned int scindx,
                       const CudaVolume& susc, const LongECModel& lecm, float fwhm,
                       LongECBuffers* lent = nullptr);

  const CudaVolume& PredInScanSpace() const { return _pios; }
  const CudaVolume& MaskInScanSpace() const { return _mios; }
  const CudaVolume& JacInScanSpace() const { return _jac; }
  const CudaVolume4D& Derivatives() const { return _derivs; }
  // Hands the derivative images' memory to lent; Derivatives() is empty afterwards.
  void ReleaseDerivatives(LongECBuffers& lent) { lent.derivs.Swap(_derivs); }
  DerivType WhichDerivativeType() const { return _dt; }
  void Write(const std::string& basename) const;

private:
  DerivType _dt;
  float _fwhm;
  ParametersType _whichp;
  CudaVolume4D _derivs;
  CudaVolume4D _dfield;
  CudaVolume _pios;
  CudaVolume _mios;
  CudaVolume _jac;
  // The susceptibility field moved by the scan's movement and its validity, kept for
  // the perturbed fields that leave the movement as it is (the EC derivatives).
  mutable CudaVolume _moved_susc, _moved_susc_valid;
  mutable std::vector<NEWMAT::Matrix> _moved_susc_by;
  mutable const float* _moved_susc_of = nullptr;

  void calculate_direct_derivatives(CudaVolume& pred, CudaVolume& pmask, ECScan& scan, const CudaVolume& susc,
                                    ParametersType whichp);
  void calculate_mixed_derivatives(CudaVolume& pred, CudaVolume& pmask, ECScan& scan, const CudaVolume& susc,
                                   ParametersType whichp);
  void calculate_long_ec_derivatives(const CudaVolume& pred, const CudaVolume& pmask, const ECScan& scan,
                                     unsigned int scindx, const CudaVolume& susc, const LongECModel& lecm,
                                     LongECBuffers& buf);
  // The scan's inverted displacement field (mm along the phase-encode axis) through
  // which model space is resampled into scan space. An empty infield inverts from
  // scratch and writes its validity to mask; otherwise the inversion starts from
  // infield and keeps mask as its input mask.
  void get_field(const ECScan& scan, const CudaVolume& susc, const CudaVolume4D& infield, CudaVolume& mask,
                 CudaVolume4D& field, CudaVolume& jac) const;
  // An empty omask: no validity mask is made.
  void transform_to_scan_space(const CudaVolume& pred, const ECScan& scan, const CudaVolume4D& dfield,
                               CudaVolume& oima, CudaVolume& omask) const;
  void invert_field(const CudaVolume4D& field, const AcqPara& acqp, const CudaVolume& inmask, CudaVolume4D& ifield,
                    CudaVolume& omask) const;
  void invert_field(const CudaVolume4D& field, const AcqPara& acqp, const CudaVolume& inmask,
                    const CudaVolume4D& inifield, CudaVolume4D& ifield) const;
  void mm_2_voxel_displacements(CudaVolume4D& field, unsigned int dir) const;
  void voxel_2_mm_displacements(CudaVolume4D& field, unsigned int dir) const;
  void get_slice_modulated_deriv(CudaVolume4D& derivs, const CudaVolume& mask, unsigned int primi, unsigned int scndi,
                                 const SliceDerivModulator& sdm) const;
};

} // namespace DRAVEL

#endif // DerivativeCalculator_h
