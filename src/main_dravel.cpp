// The program entry of both programs: settings, scan manager, the stages in their
// fixed order and the run-level outputs. A failure anywhere ends in one line and 1.
#include <exception>
#include <malloc.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "PostDravelAlignShellsFunctions.h"
#include "dravel.h"
#include "dravel_json.h"
#include "dravel_stages.h"
#include "pelvar/pelvar.h"
#include "utils/blas_threads.h"
#include "utils/profiler.h"
#include "utils/stack_dump.h"

using namespace DRAVEL;

namespace {

// Image buffers of a few MB are freed and allocated again all through a run. By default
// the allocator returns such blocks to the system and every new one is faulted in page
// by page, which on many threads costs tens of CPU-seconds in the kernel; kept below
// these thresholds, freed blocks are reused instead.
void keep_freed_buffers()
{
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // 64 << 20 is 67108864 bytes. Free memory at the top of the heap goes back to the system only
  // when it exceeds this amount.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The line is flushed at once, so a progress message shows before the long step it announces. The
// message is built even when it is not printed.
void verbose(const DravelCommandLineOptions& clo, const std::string& msg)
{
  if (clo.Verbose()) std::cout << msg << std::endl;
}

void very_verbose(const DravelCommandLineOptions& clo, const std::string& msg)
{
  if (clo.VeryVerbose()) std::cout << msg << std::endl;
}

// Any when both kinds of volume are registered, DWI when only diffusion-weighted
// ones are, b0 otherwise.
ScanType registered_scan_type(const DravelCommandLineOptions& clo)
{
  // This test has to come first, because the next one is also true when both kinds are registered.
  // The final return also covers the case where neither is.
  if (clo.RegisterDWI() && clo.Registerb0()) return ScanType::Any;
  if (clo.RegisterDWI()) return ScanType::DWI;
  return ScanType::b0;
}

// Options that no writer or this build can carry out are refused before any image is read.
void refuse_unbuilt_options(const DravelCommandLineOptions& clo)
{
  // No writer of the corrected series resamples that way: refused now, not after the run.
  if (clo.ResamplingMethod() == FinalResamplingType::Jac_NN) throw DravelException("main: --resamp=jac_nn is not supported");
  // A build without them could only fail at the end of the run, without its report.
  if (clo.WriteScatterBrainPredictions() && !BuildMakesDWIScatterBrainPredictions()) {
    throw DravelException("GetScatterBrainPredictions: Only implemented for GPU");
  }
}

// Runs a step with the hyperparameter fudge factor at 1.0 and puts the old value back.
class UnitFudgeFactor
{
public:
  // _ff doubles as the record of whether anything was changed: it stays 1.0 if the option already
  // was 1.0. With a factor of 10, _ff becomes 10, the options read 1.0 while the object lives, and
  // the destructor writes 10 back.
  explicit UnitFudgeFactor(DravelCommandLineOptions& clo) : _clo(clo), _ff(1.0)
  {
    if (clo.HyParFudgeFactor() != 1.0) {
      _ff = clo.HyParFudgeFactor();
      clo.SetHyParFudgeFactor(1.0);
    }
  }
  // Also runs when the step throws, so the options regain their value on every way out of the
  // scope.
  ~UnitFudgeFactor()
  {
    if (_ff != 1.0) _clo.SetHyParFudgeFactor(_ff);
  }
  // A copy would restore the factor a second time, possibly in the middle of another step.
  UnitFudgeFactor(const UnitFudgeFactor&) = delete;
  UnitFudgeFactor& operator=(const UnitFudgeFactor&) = delete;
private:
  // Held by reference, so the options must outlive this object.
  DravelCommandLineOptions& _clo;
  double _ff;
};

// Times a scope: the entry opens on construction and closes on destruction, also when an exception
// leaves the scope. How long the object lives is therefore what is measured, which is why main
// puts extra braces around some steps.
class Timed
{
public:
  Timed(Utilities::KelvoProfiler& prof, const std::string& name) : _prof(prof), _key(prof.StartEntry(name)) {}
  ~Timed() { _prof.EndEntry(_key); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
private:
  Utilities::KelvoProfiler& _prof;
  uint64_t _key;
};

// Shell alignment after a registration stage: along the phase-encode direction first
// (updating the movement only when offset and movement are separated and the full
// alignment is off), then the full alignment (updating when asked for).
void align_shells(const DravelCommandLineOptions& clo, bool separate, ECScanManager& sm)
{
  // Movement is updated by at most one of the two passes. Separate without full updates along the
  // phase-encode direction; full, with or without separate, updates in the second pass only; with
  // neither, both passes just check.
  const bool full = clo.AlignShellsPostDravel();
  const bool pe_update = separate && !full;
  verbose(clo, pe_update ? "Aligning shells along PE-direction (running PostDravelAlignShellsAlongPE)"
                         : "Checking shell alignment along PE-direction (running PostDravelAlignShellsAlongPE)");
  // A check that moves no scan leaves its shell means for the full alignment.
  BonvoUtils::ShellMeans means;
  BonvoUtils::PostDravelAlignShellsAlongPE(clo, pe_update, sm, means);
  verbose(clo, full ? "Aligning shells (running PostDravelAlignShells)"
                    : "Checking shell alignment (running PostDravelAlignShells)");
  // Must follow the phase-encode pass, which receives the same means object first.
  BonvoUtils::PostDravelAlignShells(clo, full, sm, means);
}

// Slice-to-volume data need predictions for the resampling, so these are computed first and handed
// to the writer; other data use the overload without them. spline_for_s2v makes the
// slice-to-volume case write with spline interpolation whatever the run was set to.
void write_registered_images(const DravelCommandLineOptions& clo, ECScanManager& sm, ScanType rst,
                             const std::string& fname, const std::string& maskfname, bool spline_for_s2v)
{
  if (sm.IsSliceToVol()) {
    PELVAR::volume<float> pred;
    // Done before the interpolation is switched, so the predictions are made with the run's own
    // setting.
    GetPredictionsForResampling(clo, rst, sm, pred);
    // A copy by value, so it still holds the old setting after SetPolation below.
    const PolationPara old_pp = sm.GetPolation();
    const bool change = spline_for_s2v && old_pp.GetS2VInterp() != PELVAR::spline;
    if (change) {
      PolationPara pp = old_pp;
      pp.SetS2VInterp(PELVAR::spline);
      sm.SetPolation(pp);
    }
    sm.WriteRegisteredImages(fname, maskfname, clo.ResamplingMethod(), clo.LSResamplingLambda(), clo.MaskOutput(),
                             pred, clo.NumberOfThreads(), rst);
    // The scan manager is shared with the steps that follow, so they must find the interpolation
    // they were configured with.
    if (change) sm.SetPolation(old_pp);
  } else {
    sm.WriteRegisteredImages(fname, maskfname, clo.ResamplingMethod(), clo.LSResamplingLambda(), clo.MaskOutput(),
                             clo.NumberOfThreads(), rst);
  }
}

} // namespace

int main(int argc, char* argv[])
{
  StackDump::Install();
  // Called before any image is read, since the allocator settings matter for the buffers allocated
  // from then on.
  keep_freed_buffers();
  Utilities::UseSingleThreadedBlas();
  try {
    // Invalid input, --help and usage errors end the process inside the constructor.
    DravelCommandLineOptions clo(argc, argv);
    // A null pointer means there is nothing to refuse. Otherwise the text names the option and the
    // run ends with 1, the same status as a failure.
    if (const char* opt = BuildUnbuiltOption(clo)) {
      std::cout << opt << " is not implemented yet" << std::endl;
      return 1;
    }
    if (const char* stop = BuildStartUpStop()) {
      std::cout << stop << std::endl;
      return 1;
    }
    refuse_unbuilt_options(clo);
    // Set before the scan manager is built from the b-values and b-vectors.
    if (clo.IsDiffusion()) DravelUtils::SetbRange(clo.BValueRange());
    PELVAR::set_write_threads(clo.NumberOfThreads());
    // Profiling has to be switched on before the first profiler is created on the next line.
    if (clo.LogTimings()) Utilities::KelvoProfiler::SetProfilingOn(clo.LoggerFname());
    Utilities::KelvoProfiler prof("_main_dravel.cpp_main");
    // Closed by hand just before the successful return, so the total spans everything from reading
    // the images to the last output.
    const uint64_t total_key = prof.StartEntry("Begins dravel run");
    // Collected piece by piece by the steps below and written once near the end. Parts whose step
    // is skipped keep their initial state, such as the shell indices of non-diffusion data.
    json_out_struct json_out;
    // Fixed for the whole run: it tells most writers which scans to cover. A few outputs, such as
    // the b-vectors, are written for ScanType::Any instead.
    const ScanType rst = registered_scan_type(clo);

    verbose(clo, "Reading images");
    // Only diffusion data have b-vectors, b-values and eddy-current models to pass on; the other
    // constructor does without them.
    ECScanManager sm = clo.IsDiffusion()
      ? ECScanManager(clo.ImaFname(), clo.MaskFname(), clo.AcqpFname(), clo.SarnetFname(), clo.FieldFname(),
                      clo.FieldMatFname(), clo.BVecsFname(), clo.BValsFname(), clo.BDeltasFname(),
                      clo.RepetitionTime(), clo.EchoTime(), clo.FirstLevelModel(), clo.b0_FirstLevelModel(),
                      clo.LongECModel(), clo.Indicies(), clo.SessionIndicies(), clo.PolationParameters(),
                      clo.MultiBand(), clo.DontCheckShelling())
      : ECScanManager(clo.ImaFname(), clo.MaskFname(), clo.AcqpFname(), clo.SarnetFname(), clo.FieldFname(),
                      clo.FieldMatFname(), clo.RepetitionTime(), clo.EchoTime(), clo.Indicies(),
                      clo.SessionIndicies(), clo.PolationParameters(), clo.MultiBand());
    if (clo.FillEmptyPlanes()) {
      verbose(clo, "Filling empty planes");
      sm.FillEmptyPlanes();
    }
    // This and the next check need the images to be loaded, so they cannot join the earlier
    // refusals, but they still stop the run before any registration.
    if (clo.ResamplingMethod() == FinalResamplingType::LSR && !sm.CanDoLSRResampling()) {
      throw DravelException("These data do not support least-squares resampling");
    }
    if (clo.UseB0sToAlignShellsPostDravel() && !sm.B0sAreUsefulForBonvo()) {
      throw DravelException("These data do not support using b0s for Post Dravel Alignment of Shells");
    }
    // Zero means that no reference scan was chosen, and the scan manager keeps its own.
    if (clo.RefScanNumber()) sm.SetLocationReference(clo.RefScanNumber());
    if (clo.IsDiffusion()) json_out.shell_indicies = sm.WriteShellIndicies(clo.ShellIndexOutFname());
    if (clo.DebugLevel() && sm.HasSuscHzOffResField()) {
      PELVAR::write_volume(*sm.GetSuscHzOffResField(), "DRAVEL_DEBUG_susc_00_0000");
    }
    // Starting parameters go in before the first registration, which then continues from them.
    if (!clo.InitFname().empty()) sm.SetParameters(clo.InitFname(), rst);

    // Handed from stage to stage: volume-to-volume, long time-constant, slice-to-volume and the
    // final check each return the one to use next. The last one produces the outlier reports.
    std::shared_ptr<ReplacementManager> dwi_rm;
    {
      Timed t(prof, "Calling DoVolumeToVolumeRegistration");
      verbose(clo, "Performing volume-to-volume registration");
      // When movement-by-susceptibility is going to be estimated, this registration runs with
      // linear second level models. The chosen models are saved first and put back straight after,
      // so the later stages see them again.
      if (clo.EstimateMoveBySusc()) {
        const SecondLevelECModelType b0_slm = clo.b0_SecondLevelModel();
        const SecondLevelECModelType slm = clo.SecondLevelModel();
        very_verbose(clo, "Setting linear second level model");
        clo.Set_b0_SecondLevelModel(SecondLevelECModelType::Linear);
        clo.SetSecondLevelModel(SecondLevelECModelType::Linear);
        dwi_rm = DoVolumeToVolumeRegistration(clo, sm);
        very_verbose(clo, "Resetting second level model");
        clo.Set_b0_SecondLevelModel(b0_slm);
        clo.SetSecondLevelModel(slm);
      } else {
        dwi_rm = DoVolumeToVolumeRegistration(clo, sm);
      }
    }
    // With zero iterations the location reference, the mutual information values and the shell
    // alignment are all skipped.
    if (clo.NIter()) {
      // Has to precede the shell comparison and alignment, which work on the referenced
      // parameters.
      sm.ApplyLocationReference();
      if (clo.PrintMIValues()) {
        verbose(clo, "Writing MI values between shells");
        PrintMIValues(clo, sm, clo.MIPrintFname(), clo.PrintMIPlanes());
      }
      if (clo.RegisterDWI()) {
        Timed t(prof, "Calling PostDravelAlignShells");
        align_shells(clo, clo.SeparateOffsetFromMovement(), sm);
      }
    }
    // Taken before the next stage, which may set the option to false. If it was given as true, the
    // later alignments still pass true even though clo then says false.
    const bool separate = clo.SeparateOffsetFromMovement();

    if (clo.EstimateLongEC()) {
      {
        Timed t(prof, "Calling EstimateLongEC");
        verbose(clo, "Estimating long time-constant dravel currents");
        verbose(clo, "Using model: " + clo.LongECModelString());
        if (clo.ReestimateECWhenEstimatingLongEC()) verbose(clo, "Also jointly re-estimating EC and movement parameters");
        // The option stays false after this stage, so later alignments must use the saved value
        // and not ask clo.
        if (!clo.SeparateOffsetFromMovementWhenEstimatingLongEC()) clo.SetSeparateOffsetFromMovement(false);
        dwi_rm = EstimateLongEC(clo, sm, dwi_rm);
      }
      sm.ApplyLocationReference();
      if (clo.RegisterDWI()) {
        Timed t(prof, "Calling PostDravelAlignShells");
        align_shells(clo, separate, sm);
      }
    }

    // A file with slice-to-volume movement replaces the estimation: the next block runs only when
    // no such file is named. The model order is set first, so that the parameters are read into a
    // model of that order.
    if (clo.IsSliceToVol() && !clo.InitS2VFname().empty()) {
      sm.SetMovementModelOrder(clo.MovementModelOrder(0));
      sm.SetS2VMovement(clo.InitS2VFname(), rst);
    }
    // Zero iterations at the first order skip the whole stage, including any higher orders.
    if (clo.IsSliceToVol() && clo.S2V_NIter(0) && clo.InitS2VFname().empty()) {
      {
        Timed t(prof, "Calling DoSliceToVolumeRegistration");
        verbose(clo, "Performing slice-to-volume registration");
        const SecondLevelECModelType b0_slm = clo.b0_SecondLevelModel();
        const SecondLevelECModelType slm = clo.SecondLevelModel();
        if (clo.EstimateMoveBySusc()) {
          clo.Set_b0_SecondLevelModel(SecondLevelECModelType::Linear);
          clo.SetSecondLevelModel(SecondLevelECModelType::Linear);
        }
        // Each pass starts from the movement left by the one before. With orders 4 and 8, pass 0
        // uses order 4 and the first lambda, and pass 1 refines the result with order 8 and the
        // second lambda.
        for (unsigned int i = 0; i < clo.NumOfNonZeroMovementModelOrder(); i++) {
          verbose(clo, "Setting slice-to-volume order to " + std::to_string(clo.MovementModelOrder(i)));
          sm.SetMovementModelOrder(clo.MovementModelOrder(i));
          sm.Set_S2V_Lambda(clo.S2V_Lambda(i));
          dwi_rm = DoSliceToVolumeRegistration(clo, i, false, sm, dwi_rm);
          sm.ApplyLocationReference();
        }
        // Must mirror the condition of the switch above; the chosen models are back before
        // movement-by-susceptibility starts.
        if (clo.EstimateMoveBySusc()) {
          clo.Set_b0_SecondLevelModel(b0_slm);
          clo.SetSecondLevelModel(slm);
        }
      }
      if (clo.RegisterDWI()) {
        Timed t(prof, "Calling PostDravelAlignShells after S2V");
        align_shells(clo, separate, sm);
      }
    }

    PELVAR::volume<float> mbs_start;
    bool have_mbs_start = false;
    if (clo.EstimateMoveBySusc() && !clo.InitMBSFname().empty()) {
      ReadMoveBySuscStartFields(clo, sm, mbs_start);
      have_mbs_start = true;
    }
    if (clo.EstimateMoveBySusc() && clo.MoveBySuscNiter()) {
      // A null pointer tells the stage that no starting fields were read.
      MoveBySusceptibility(clo, sm, dwi_rm, have_mbs_start ? &mbs_start : nullptr, prof);
      if (clo.RegisterDWI()) {
        Timed t(prof, "Calling PostDravelAlignShells after MBS");
        align_shells(clo, separate, sm);
      }
    }

    if (clo.RegisterDWI()) {
      verbose(clo, "Performing final outlier check");
      {
        // The inner braces end the factor's lifetime before the reports are written. The timer is
        // declared second and so is destroyed first, which leaves the restoring out of the
        // measured time.
        UnitFudgeFactor ff(clo);
        Timed t(prof, "Calling FinalOLCheck");
        dwi_rm = FinalOLCheck(clo, dwi_rm, sm);
      }
      Timed t(prof, "Writing outlier information");
      // The replacement manager counts diffusion-weighted scans only; this maps its indices to
      // positions among all scans, so the reports use global numbers.
      const std::vector<unsigned int> i2i = sm.GetDwi2GlobalIndexMapping();
      json_out.outlier_report = dwi_rm->WriteReport(i2i, clo.OLReportFname(), !clo.SupressOldStyleTextFiles());
      json_out.outlier_maps = dwi_rm->WriteMatrixReport(i2i, sm.NScans(ScanType::Any), clo.OLMapReportFname(false),
                                                        clo.OLNStDevMapReportFname(false),
                                                        clo.OLNSqrStDevMapReportFname(false),
                                                        !clo.SupressOldStyleTextFiles());
      // Comes before either call of RecycleOutliers below, after which the scans hold their
      // outliers again.
      if (clo.WriteOutlierFreeData()) {
        verbose(clo, "Running sm.WriteOutlierFreeData");
        sm.WriteOutlierFreeData(clo.OLFreeDataFname(), ScanType::Any, clo.NumberOfThreads());
      }
    }
    // Applied after all registration but before the parameter file, so the parameters, images and
    // rotated b-vectors written below all follow the added rotation.
    if (clo.DoTestRot()) {
      verbose(clo, "Running sm.AddRotation");
      sm.AddRotation(clo.TestRotAngles());
    }
    // Controls the text files only: the writers still return their values for the JSON output when
    // it is false.
    const bool text = !clo.SupressOldStyleTextFiles();
    verbose(clo, "Running sm.WriteParameterFile");
    json_out.parameters = sm.WriteParameterFile(clo.ParOutFname(), rst, text);
    if (clo.EstimateLongEC()) {
      verbose(clo, "Running sm.LongTimeConstantECModel().WriteReport");
      json_out.long_ec_parameters = sm.LongTimeConstantECModel().WriteReport(sm, clo.LongECOutFname(), text);
    }
    if (sm.IsSliceToVol()) {
      verbose(clo, "Running sm.WriteMovementOverTimeFile");
      json_out.movement_over_time = sm.WriteMovementOverTimeFile(clo.MovementOverTimeOutFname(), rst, text);
    }
    verbose(clo, "Running sm.WriteRegisteredImages");
    {
      Timed t(prof, "Writing registered images");
      // Without outlier replacement, the original slices are put back before the final resampling,
      // so that the registered images contain them.
      if (!clo.ReplaceOutliers()) {
        verbose(clo, "Running sm.RecycleOutliers");
        sm.RecycleOutliers();
      }
      write_registered_images(clo, sm, rst, clo.IOutFname(), clo.OutMaskFname(), true);
    }
    if (clo.WritePredictions() || clo.WriteScatterBrainPredictions()) WritePredictionImages(clo, rst, sm, prof);
    // Needed only when the first set was written with outliers replaced. It must come after that
    // set and after the predictions, because RecycleOutliers changes the scans in sm. The last
    // argument is false, so the run's own interpolation is kept here.
    if (clo.ReplaceOutliers() && clo.WriteAdditionalResultsWithOutliersRetained()) {
      Timed t(prof, "Writing registered images with outliers retained");
      verbose(clo, "Running sm.WriteRegisteredImages");
      verbose(clo, "Running sm.RecycleOutliers");
      sm.RecycleOutliers();
      write_registered_images(clo, sm, rst, clo.AdditionalWithOutliersOutFname(), "", false);
    }
    if (clo.WriteFields()) {
      verbose(clo, "Running sm.WriteECFields");
      sm.WriteECFields(clo.ECFOutFname(), rst);
    }
    if (clo.WriteRotatedBVecs()) {
      verbose(clo, "Running sm.WriteRotatedBVecs");
      sm.WriteRotatedBVecs(clo.RotatedBVecsOutFname(), ScanType::Any);
    }
    // Least-squares resampling gets its own b-vector files: the unrotated set each time, the
    // rotated one only on request.
    if (clo.ResamplingMethod() == FinalResamplingType::LSR) {
      verbose(clo, "Running sm.WriteBVecsForLSR");
      sm.WriteBVecsForLSR(clo.BVecsLSROutFname(), false, ScanType::Any);
      if (clo.WriteRotatedBVecs()) {
        verbose(clo, "Running sm.WriteBVecsForLSR with rotation");
        sm.WriteBVecsForLSR(clo.RotatedBVecsLSROutFname(), true, ScanType::Any);
      }
    }
    if (clo.WriteMovementRMS()) {
      Timed t(prof, "Writing RMS");
      verbose(clo, "Running sm.WriteMovementRMS");
      json_out.movement_rms = sm.WriteMovementRMS(clo.RMSOutFname(), rst, text, clo.NumberOfThreads());
      json_out.restricted_movement_rms =
          sm.WriteRestrictedMovementRMS(clo.RestrictedRMSOutFname(), rst, text, clo.NumberOfThreads());
    }
    // Placed after the movement RMS, the last step that adds to json_out; anything filled in later
    // would be missing from the file.
    json_out.Write(clo.JsonOutFname());
    // One call serves all three outputs, so a request for any one of them is enough. It runs with
    // the fudge factor at 1.0, like the final outlier check.
    if (clo.WriteCNRMaps() || clo.WriteRangeCNRMaps() || clo.WriteResiduals()) {
      Timed t(prof, "Writing CNR maps");
      UnitFudgeFactor ff(clo);
      verbose(clo, "Running DRAVEL::WriteCNRMaps");
      WriteCNRMaps(clo, sm, clo.CNROutFname(), clo.RangeCNROutFname(), clo.ResidualsOutFname());
    }
    if (clo.WriteDisplacementFields()) {
      verbose(clo, "Running sm.WriteDisplacementFields");
      sm.WriteDisplacementFields(clo.DFieldOutFname(), rst);
    }
    prof.EndEntry(total_key);
    return 0;
  } catch (const std::exception& e) {
    std::cout << "DRAVEL::: Dravel failed with message " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cout << "DRAVEL::: Dravel failed" << std::endl;
    return 1;
  }
}
