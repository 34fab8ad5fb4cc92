// The cost of moving one mean image onto another in the shell alignment: minus the
// symmetric soft-binned mutual information between a reference and an image moved
// rigidly (six parameters) or translated along the phase-encode axis (one parameter),
// within a mask. The resampling lives in a build-specific implementation object.
#ifndef PostDravelCF_h
#define PostDravelCF_h

#include <memory>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "lintaro/lintaro.h"
#include "orvik/nonlin.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// The bin count and intensity limits both histograms of an evaluation are made with.
struct PostDravelMILimits
{
  unsigned int nbins;
  float ref_min, ref_max, ima_min, ima_max;
};

// Holds the three volumes for the evaluations of one cost-function object: in main
// memory in dravel_cpu, on the device in dravel_gpu (each build defines Images).
class PostDravelCFImpl
{
public:
  PostDravelCFImpl(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                   const PELVAR::volume<float>& mask);
  ~PostDravelCFImpl();
  // -(MI(ref, ima moved by p) + MI(ima, ref moved back by p)) / 2, each within the mask
  // moved alongside and the voxels the resampling could fill.
  double cf(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih, const MutualInfoHelper& bwd_mih,
            int pe_dir) const;
  // f[i] = cf(p[i]). dravel_cpu evaluates the points side by side on the threads of
  // SetNumberOfThreads (and any lent), each with histograms of its own made from lim;
  // fwd_mih and bwd_mih serve the first of them. dravel_gpu evaluates them in turn.
  void cf_many(const std::vector<NEWMAT::ColumnVector>& p, const MutualInfoHelper& fwd_mih,
               const MutualInfoHelper& bwd_mih, const PostDravelMILimits& lim, int pe_dir,
               std::vector<double>& f) const;
  PELVAR::volume<float> GetTransformedIma(const NEWMAT::ColumnVector& p, int pe_dir) const;
  // With two or more threads cf resamples and measures the two directions side by side
  // (the value does not change); 1 by default. dravel_gpu ignores it.
  void SetNumberOfThreads(unsigned int n) { _nthr = n; }

private:
  struct Images;  // the reference, the moved image and its mask
  std::unique_ptr<Images> _img;
  unsigned int _nthr;
};

class PostDravelCF : public ORVIK::NonlinCF
{
public:
  // Six parameters: x, y, z translation (mm), x, y, z rotation (radians).
  PostDravelCF(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima, const PELVAR::volume<float>& mask,
               unsigned int nbins);
  // One parameter: the translation (mm) along axis pe_dir (0 = x, 1 = y).
  PostDravelCF(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima, const PELVAR::volume<float>& mask,
               unsigned int nbins, unsigned int pe_dir);
  virtual ~PostDravelCF();
  // Forward differences, 0.01 mm for translations and 1e-5 radians for rotations.
  virtual NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p) const override;
  virtual double cf(const NEWMAT::ColumnVector& p) const override;
  // Points that do not depend on one another (the optimiser's trial vertices) are
  // evaluated side by side; each value is the one cf gives.
  virtual void cf_many(const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f) const override;
  PELVAR::volume<float> GetTransformedIma(const NEWMAT::ColumnVector& p) const;
  // Threads one evaluation may use (see PostDravelCFImpl); the value does not depend on it.
  void SetNumberOfThreads(unsigned int n) { _pimpl->SetNumberOfThreads(n); }

private:
  int _pe_dir;
  PostDravelMILimits _lim;    // before the helpers, which are made from it
  MutualInfoHelper _fwd_mih;  // reference limits first, then the image's
  MutualInfoHelper _bwd_mih;  // image limits first, then the reference's
  std::unique_ptr<PostDravelCFImpl> _pimpl;
};

} // namespace DRAVEL

#endif
