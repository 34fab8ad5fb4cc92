// The long time-constant EC update on the device: per scan the normal equations of the
// long-EC parameters from derivative images in scan space, then one Levenberg-damped
// step per scan (individual models) or for all scans together (joint models).
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelHip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "orvik/asciimatrix.h"
#include "utils/atomic_file.h"
#include "utils/profiler.h"
#include "utils/threads.h"

#include "cuda/CudaVolume.h"
#include "cuda/DerivativeCalculator.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

namespace {

// Host threads that launch at once, at most (as the movement update's streams).
constexpr unsigned int max_streams = 8;

std::string numbered(const char* stem, unsigned int iter, unsigned int indx)
{
  char buf[32];
  std::snprintf(buf, sizeof(buf), "_%02u_%04u", iter, indx);
  return std::string(stem) + buf;
}

bool rejected(double new_mss, double old_mss) { return std::isnan(new_mss) || new_mss >= old_mss; }

// Normal equations with a non-finite element (a NaN voxel in a prediction or scan) give
// no step: a vector of NaN, which the caller rejects without applying it.
arma::colvec damped_step(const arma::mat& XtX, const arma::colvec& Xty, double lambda)
{
  const arma::mat A = XtX + lambda * arma::eye(XtX.n_rows, XtX.n_cols);
  arma::colvec u;
  if (!A.is_finite() || !Xty.is_finite() || !arma::solve(u, A, Xty))
    return arma::colvec(Xty.n_elem, arma::fill::value(std::numeric_limits<double>::quiet_NaN()));
  return -u;
}

// The field the update moves with: none, the static field, or (when movement-by-
// susceptibility derivative fields exist) the field of scan s.
void refresh_susc(const ECScanManager& sm, unsigned int s, bool per_scan, CudaVolume& susc)
{
  if (!per_scan && s != 0) return;
  const std::shared_ptr<const PELVAR::volume<float>> f = sm.GetSuscHzOffResField(s, ScanType::Any);
  if (f) susc = *f;
}

} // namespace

std::vector<double> DravelInternalGpuUtils::long_ec_update(const std::vector<PELVAR::volume<float>>& pred,
                                                           const PELVAR::volume<float>& pmask, float fwhm,
                                                           bool very_verbose, unsigned int iter, unsigned int level,
                                                           const std::vector<unsigned int>& debug_index,
                                                           ECScanManager& sm) try
{
  static Utilities::KelvoProfiler prof("_DravelInternalGpuUtils.cpp_long_ec_update");
  const uint64_t total_key = prof.StartEntry("Total");
  const unsigned int n = sm.NScans(ScanType::Any);
  std::vector<arma::mat> XtX(n);
  std::vector<arma::colvec> Xty(n);
  std::vector<double> mss(n, 0.0);
  const CudaVolume pmask_gpu(pmask);
  const bool per_scan_susc = sm.HasSuscHzOffResDerivField();
  LongECModel& model = sm.LongTimeConstantECModel();

  // The field every scan moves with when there are no per-scan fields.
  CudaVolume static_susc;
  if (!per_scan_susc) refresh_susc(sm, 0, false, static_susc);
  // The derivative images and temporaries are the largest buffers of a scan: each host
  // worker keeps the ones of its last scan for its next, rather than allocating and
  // zeroing them anew.
  std::mutex spares_lock;
  std::vector<std::unique_ptr<LongECBuffers>> spares;
  auto normal_equations = [&](unsigned int s) {
    const ECScan& scan = sm.Scan(s, ScanType::Any);
    const CudaVolume pred_gpu(pred[s]);
    CudaVolume own_susc;
    if (per_scan_susc) refresh_susc(sm, s, true, own_susc);
    const CudaVolume& ssusc = per_scan_susc ? own_susc : static_susc;
    std::unique_ptr<LongECBuffers> storage;
    {
      const std::lock_guard<std::mutex> hold(spares_lock);
      if (!spares.empty()) {
        storage = std::move(spares.back());
        spares.pop_back();
      }
    }
    if (!storage) storage = std::make_unique<LongECBuffers>();
    DerivativeCalculator dc(pred_gpu, pmask_gpu, scan, s, ssusc, model, fwhm, storage.get());
    const CudaVolume& mask = dc.MaskInScanSpace();
    const double ns = mask.Sum();
    if (!(ns > 0.0))
      throw DravelException("DravelInternalGpuUtils::long_ec_update: No valid voxels in mask for volume #" +
                            std::to_string(s));
    const NEWMAT::Matrix xtx = model.EstimatesWeights() ? make_XtX_cuBLAS(dc.Derivatives())
                                                        : make_XtX(dc.Derivatives(), mask);
    XtX[s] = static_cast<const arma::mat&>(xtx) / ns;
    CudaVolume dima = dc.PredInScanSpace() - CudaVolume(scan.GetIma());
    if (fwhm != 0.0f) dima.Smooth(fwhm, mask);
    const NEWMAT::ColumnVector xty = make_Xty(dc.Derivatives(), dima, mask);
    Xty[s] = static_cast<const arma::colvec&>(xty) / ns;
    mss[s] = dima.SumOfSquares(mask) / ns;
    if (level) {
      write_debug_info_long_ec_step_one(scan, s, debug_index, iter, level, dc, pred_gpu, dima, pmask_gpu, XtX[s],
                                        Xty[s]);
    }
    dc.ReleaseDerivatives(*storage);
    const std::lock_guard<std::mutex> hold(spares_lock);
    spares.push_back(std::move(storage));
  };
  // The scans' normal equations do not depend on each other: host threads form them at
  // once, one per compute unit of the device (each would have a stream of its own), at
  // most max_streams, each scan into its own slots with the same arithmetic on any
  // number. The first scan runs alone, so that the spline coefficients of the shared
  // mask and field are made before any worker samples them. Debug output keeps the
  // scans' order.
  const unsigned int nstreams = level ? 1u : std::min(DravelCudaHelperFunctions::ComputeUnits(), max_streams);
  if (n > 0) normal_equations(0);
  if (n > 1) {
    if (nstreams > 1) Utilities::run_on_queue(n - 1, nstreams, [&](unsigned int q) { normal_equations(q + 1); });
    else
      for (unsigned int s = 1; s < n; s++) normal_equations(s);
  }
  // Not held through the steps, which have buffers of their own.
  spares.clear();

  const arma::uword nd = static_cast<arma::uword>(model.NDerivs());
  if (model.IsIndividual()) {
    std::vector<arma::colvec> updates(n, arma::colvec(nd, arma::fill::zeros));
    // Each scan's steps touch its own parameters, lambda and slots only, so the scans
    // run on the host threads of the first stage; their lines go out in scan order.
    std::vector<std::ostringstream> lines(nstreams > 1 ? n : 0);
    auto individual = [&](unsigned int s) {
      std::ostream& out = lines.empty() ? std::cout : static_cast<std::ostream&>(lines[s]);
      ECScan& scan = sm.Scan(s, ScanType::Any);
      const CudaVolume pred_gpu(pred[s]);
      CudaVolume own_susc;
      if (per_scan_susc) refresh_susc(sm, s, true, own_susc);
      const CudaVolume& ssusc = per_scan_susc ? own_susc : static_susc;
      // A step with a non-finite element is a rejected trial that is never applied.
      bool applied = false;
      auto trial = [&]() {
        updates[s] = damped_step(XtX[s], Xty[s], model.GetLevenbergLambda(s));
        if (!updates[s].is_finite()) return std::numeric_limits<double>::quiet_NaN();
        model.UpdateParameters(scan, s, updates[s]);
        applied = true;
        return calculate_new_mss(pred_gpu, pmask_gpu, ssusc, fwhm, scan);
      };
      auto undo = [&]() {
        if (applied) model.UpdateParameters(scan, s, arma::colvec(-updates[s]));
        applied = false;
      };
      auto report = [&](const char* what, double new_mss) {
        if (!very_verbose) return;
        out << "DravelInternalGpuUtils::long_ec_update: " << what << s << std::endl;
        out << "DravelInternalGpuUtils::long_ec_update: Levenberg-lambda = " << model.GetLevenbergLambda(s)
            << ", original mss = " << mss[s] << ", after update mss = " << new_mss << std::endl;
        out.flush();
      };
      double new_mss = trial();
      if (!rejected(new_mss, mss[s])) {
        model.SetLevenbergLambda(s, 0.1 * model.GetLevenbergLambda(s));
        return;
      }
      while (rejected(new_mss, mss[s]) && model.GetLevenbergLambda(s) < 1e6) {
        report("updates rejected for volume #", new_mss);
        undo();
        model.SetLevenbergLambda(s, 10.0 * model.GetLevenbergLambda(s));
        new_mss = trial();
      }
      if (rejected(new_mss, mss[s])) {
        report("Final attempt, updates rejected for volume #", new_mss);
        undo();
      }
      else {
        model.SetLevenbergLambda(s, 0.1 * model.GetLevenbergLambda(s));
      }
    };
    if (lines.empty()) {
      for (unsigned int s = 0; s < n; s++) individual(s);
    }
    else {
      // The lines as std::cout would format them, printed (as far as the scans got)
      // before any error goes on.
      for (std::ostringstream& l : lines) l.copyfmt(std::cout);
      auto print = [&]() {
        for (const std::ostringstream& l : lines) std::cout << l.str();
        std::cout.flush();
      };
      try {
        Utilities::run_on_queue(n, nstreams, individual);
      }
      catch (...) {
        print();
        throw;
      }
      print();
    }
  }
  else if (model.IsJoint()) {
    std::vector<arma::colvec> updates(1, arma::colvec(nd, arma::fill::zeros));
    arma::mat A(nd, nd, arma::fill::zeros);
    arma::colvec b(nd, arma::fill::zeros);
    double old_mss = 0.0;
    for (unsigned int s = 0; s < n; s++) {
      A += XtX[s];
      b += Xty[s];
      old_mss += mss[s];
    }
    bool applied = false;
    auto trial = [&]() {
      updates[0] = damped_step(A, b, model.GetLevenbergLambda(0));
      if (!updates[0].is_finite()) return std::numeric_limits<double>::quiet_NaN();
      model.UpdateParameters(sm, updates);
      applied = true;
      return calculate_new_mss(pred, pmask_gpu, fwhm, sm);
    };
    auto undo = [&]() {
      if (applied) model.UpdateParameters(sm, DravelUtils::Negate(updates));
      applied = false;
    };
    auto report = [&](double new_mss) {
      if (!very_verbose) return;
      std::cout << "DravelInternalGpuUtils::long_ec_update: updates rejected for all volumes" << std::endl;
      std::cout << "DravelInternalGpuUtils::long_ec_update: Levenberg-lambda = " << model.GetLevenbergLambda(0)
                << ", original mss = " << old_mss << ", after update mss = " << new_mss << std::endl;
      std::cout.flush();
    };
    double new_mss = trial();
    if (!rejected(new_mss, old_mss)) {
      model.SetLevenbergLambda(0, 0.1 * model.GetLevenbergLambda(0));
    }
    else {
      // A retry that succeeds keeps its raised lambda.
      while (rejected(new_mss, old_mss) && model.GetLevenbergLambda(0) < 1e6) {
        report(new_mss);
        undo();
        model.SetLevenbergLambda(0, 10.0 * model.GetLevenbergLambda(0));
        new_mss = trial();
      }
      if (rejected(new_mss, old_mss)) {
        report(new_mss);
        undo();
      }
    }
  }
  else {
    throw DravelException("DravelInternalGpuUtils::long_ec_update: Invalid long EC model");
  }
  prof.EndEntry(total_key);
  return mss;
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelInternalGpuUtils::long_ec_update(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

double DravelInternalGpuUtils::calculate_new_mss(const std::vector<PELVAR::volume<float>>& pred,
                                                 const CudaVolume& pmask_gpu, float fwhm, const ECScanManager& sm) try
{
  const bool per_scan = sm.HasSuscHzOffResDerivField();
  const unsigned int n = sm.NScans(ScanType::Any);
  CudaVolume static_susc;
  if (!per_scan) refresh_susc(sm, 0, false, static_susc);
  std::vector<double> each(n, 0.0);
  auto one = [&](unsigned int s) {
    CudaVolume own_susc;
    if (per_scan) refresh_susc(sm, s, true, own_susc);
    const CudaVolume pred_gpu(pred[s]);
    each[s] = calculate_new_mss(pred_gpu, pmask_gpu, per_scan ? own_susc : static_susc, fwhm, sm.Scan(s, ScanType::Any));
  };
  // As the normal equations of long_ec_update: the first scan alone, then the others on
  // host threads; the sum is taken in scan order.
  if (n > 0) one(0);
  const unsigned int nstreams = std::min(DravelCudaHelperFunctions::ComputeUnits(), max_streams);
  if (n > 1) Utilities::run_on_queue(n - 1, nstreams, [&](unsigned int q) { one(q + 1); });
  double total = 0.0;
  for (unsigned int s = 0; s < n; s++) total += each[s];
  return total;
} DRAVEL_CATCH("static double DRAVEL::DravelInternalGpuUtils::calculate_new_mss(const std::vector<PELVAR::volume<float>> &, const DRAVEL::CudaVolume &, float, const DRAVEL::ECScanManager &)")

void DravelInternalGpuUtils::write_debug_info_long_ec_step_one(const ECScan& scan, unsigned int scindx,
                                                               const std::vector<unsigned int>& debug_index,
                                                               unsigned int iter, unsigned int level,
                                                               const DerivativeCalculator& dc,
                                                               const CudaVolume& pred, const CudaVolume& dima,
                                                               const CudaVolume& pmask, const arma::mat& XtX,
                                                               const arma::colvec& Xty) try
{
  bool listed = false;
  for (unsigned int i : debug_index) listed = listed || i == scindx;
  if (!listed || level == 0) return;
  auto name = [&](const char* stem) { return numbered(stem, iter, scindx); };
  const CudaVolume& mask = dc.MaskInScanSpace();
  (dima * mask).Write(name("DRAVEL_DEBUG_LONG_EC_GPU_masked_dima"));
  if (level > 1) {
    mask.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_mask"));
    dc.PredInScanSpace().Write(name("DRAVEL_DEBUG_LONG_EC_GPU_pios"));
    pred.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_pred"));
    dima.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_dima"));
    dc.JacInScanSpace().Write(name("DRAVEL_DEBUG_LONG_EC_GPU_jac"));
    CudaVolume(scan.GetIma()).Write(name("DRAVEL_DEBUG_LONG_EC_GPU_orig"));
  }
  if (level > 2) {
    mask.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_mios"));
    pmask.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_pmask"));
    dc.Derivatives().Write(name("DRAVEL_DEBUG_LONG_EC_GPU_derivs"));
    ORVIK::write_ascii_matrix(name("DRAVEL_DEBUG_LONG_EC_GPU_XtX") + ".txt", NEWMAT::Matrix(XtX), 20);
    ORVIK::write_ascii_matrix(name("DRAVEL_DEBUG_LONG_EC_GPU_Xty") + ".txt", NEWMAT::Matrix(arma::mat(Xty)), 20);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::write_debug_info_long_ec_step_one(const DRAVEL::ECScan &, unsigned int, const std::vector<unsigned int> &, unsigned int, unsigned int, const DRAVEL::DerivativeCalculator &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const arma::mat &, const arma::colvec &)")

void DravelInternalGpuUtils::write_debug_info_long_ec_updates(unsigned int iter, const LongECModel& model,
                                                              const std::vector<arma::colvec>& updates) try
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "DRAVEL_DEBUG_LONG_EC_GPU_updates_%02u", iter);
  const std::string fname(buf);
  const char* head = nullptr;
  switch (model.Model()) {
  case LongECModelType::Individual:
    head = "Individual weights: Two rows per volume, Previous+Current. One column per MB-group.";
    break;
  case LongECModelType::Joint:
    head = "Joint weights: Two rows, Previous+Current. One column per MB-group.";
    break;
  case LongECModelType::IndividualTimeConstant:
    head = "Individual time-constants: One row (half-life in seconds) per volume.";
    break;
  case LongECModelType::JointTimeConstant:
    head = "Joint time-constant: One row (half-life in seconds).";
    break;
  default:
    throw DravelException("DravelInternalGpuUtils::write_debug_info_long_ec_updates: Invalid LongECModelType");
  }
  if (!model.EstimatesWeights() && !model.EstimatesTimeConst())
    throw DravelException("DravelInternalGpuUtils::write_debug_info_long_ec_updates: Invalid LongECModel");
  try {
    Utilities::WriteTextFileAtomically(fname, [&](std::ostream& os) {
      os << head << std::endl;
      const arma::uword ng = model.NGroups();
      for (const arma::colvec& u : updates) {
        if (model.EstimatesWeights()) {
          for (arma::uword g = 0; g < ng; g++) os << u(g) << (g + 1 < ng ? " " : "");
          os << std::endl;
          for (arma::uword g = 0; g < ng; g++) os << u(u.n_elem - ng + g) << (g + 1 < ng ? " " : "");
          os << std::endl;
        }
        else {
          for (arma::uword e = 0; e < u.n_elem; e++) os << u(e) << (e + 1 < u.n_elem ? " " : "");
          os << std::endl;
        }
      }
    });
  }
  catch (const std::exception&) {
    throw DravelException(
      "DravelInternalGpuUtils::write_debug_info_long_ec_updates: Error while attempting to write updates file " + fname);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::write_debug_info_long_ec_updates(unsigned int, const DRAVEL::LongECModel &, const std::vector<arma::colvec> &)")

void DravelInternalGpuUtils::write_debug_info_long_ec_cbs_step(const ECScan&, unsigned int indx,
                                                               const std::vector<unsigned int>& debug_index,
                                                               unsigned int iter, unsigned int level,
                                                               const CudaVolume& dima, const CudaVolume& mask,
                                                               const CudaVolume& pios, const CudaVolume& jac) try
{
  bool listed = false;
  for (unsigned int i : debug_index) listed = listed || i == indx;
  if (!listed || level <= 1) return;
  auto name = [&](const char* stem) { return numbered(stem, iter, indx); };
  (dima * mask).Write(name("DRAVEL_DEBUG_LONG_EC_GPU_new_masked_dima"));
  mask.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_new_mask"));
  pios.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_new_pios"));
  dima.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_new_dima"));
  jac.Write(name("DRAVEL_DEBUG_LONG_EC_GPU_new_jac"));
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::write_debug_info_long_ec_cbs_step(const DRAVEL::ECScan &, unsigned int, const std::vector<unsigned int> &, unsigned int, unsigned int, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &)")

} // namespace DRAVEL
