// The registration stages the program entry runs, the final outlier check, the
// predictions that slice-to-volume resampling needs, and the prediction, CNR and
// residual images of a run.
#ifndef dravel_stages_h
#define dravel_stages_h

#include <memory>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelHelperClasses.h"
#include "ECScanClasses.h"
#include "dravel.h"
#include "pelvar/pelvar.h"
#include "utils/profiler.h"

namespace DRAVEL {

// Registers the b0 and then the diffusion-weighted volumes with one movement per
// volume, fixes the shape references slice-to-volume registration will need and
// writes the stage's histories. Returns the diffusion-weighted volumes' new outlier
// manager, null when they were not registered.
std::shared_ptr<ReplacementManager> DoVolumeToVolumeRegistration(const DravelCommandLineOptions& clo,
                                                                 ECScanManager& sm);

// Registers the volumes again for movement-model order number oi; dol switches outlier
// detection. Returns the manager of the diffusion-weighted registration, or dwi_rm when
// that did not run.
std::shared_ptr<ReplacementManager> DoSliceToVolumeRegistration(const DravelCommandLineOptions& clo, unsigned int oi,
                                                                bool dol, ECScanManager& sm,
                                                                std::shared_ptr<ReplacementManager> dwi_rm);

// Detects outlier slices of the diffusion-weighted volumes against a predictor of the
// final parameters and replaces them. rm may be null: then one is made here.
std::shared_ptr<ReplacementManager> FinalOLCheck(const DravelCommandLineOptions& clo,
                                                 std::shared_ptr<ReplacementManager> rm, ECScanManager& sm);

// Fills pred with the prediction of every volume of type st (b0, DWI or Any) from the
// others and returns the diffusion-weighted predictor's hyperparameters (empty for b0).
std::vector<double> GetPredictionsForResampling(const DravelCommandLineOptions& clo, ScanType st,
                                                const ECScanManager& sm, PELVAR::volume<float>& pred);

// Fills pred with the prediction of every b0 volume from the others (st b0 or Any) and
// of every diffusion-weighted one by the scattered-data approach from the hyperparameters
// hypar (st DWI or Any). The b0 part runs with trilinear slice-to-volume interpolation;
// the manager's settings are put back after it.
void GetScatterBrainPredictions(const DravelCommandLineOptions& clo, ScanType st, ECScanManager& sm,
                                const std::vector<double>& hypar, PELVAR::volume<float>& pred, bool vwbvrot);

// Build-specific: the diffusion-weighted part of GetScatterBrainPredictions, writing the
// volumes of pred that belong to diffusion-weighted volumes (the CPU build refuses).
void MakeDWIScatterBrainPredictions(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                    const std::vector<double>& hypar, PELVAR::volume<float>& pred, bool vwbvrot);
// Build-specific: true when MakeDWIScatterBrainPredictions can make them, so that a run
// that asks for them can be refused before it starts.
bool BuildMakesDWIScatterBrainPredictions();
// Build-specific: the line with which the program stops once its settings are
// validated, for a build whose registration does not exist yet; nullptr otherwise.
const char* BuildStartUpStop();
// Build-specific: the first option of the settings that this build cannot carry out
// yet (the program stops with "<option> is not implemented yet"); nullptr otherwise.
const char* BuildUnbuiltOption(const DravelCommandLineOptions& clo);

// The entry's prediction images for the registered scan type st: with --write_predictions
// the predictions in model space (slice-to-volume interpolation spline) and moved into
// each volume's own space (the run's interpolation), with the scatter-brain option those
// too; all in the input's intensity units. prof is the entry's profiler.
void WritePredictionImages(const DravelCommandLineOptions& clo, ScanType st, ECScanManager& sm,
                           Utilities::KelvoProfiler& prof);

// The b0 SNR map and per diffusion-weighted shell the CNR and range-CNR maps into the
// files spatial_fname and range_fname (volume 0 the b0 map, volume i + 1 shell i), and
// the residuals of every volume into residual_fname; an empty name writes nothing.
void WriteCNRMaps(const DravelCommandLineOptions& clo, const ECScanManager& sm, const std::string& spatial_fname,
                  const std::string& range_fname, const std::string& residual_fname);

// Fills the images given (null ones are skipped): per shell the spread (std_cnr) or
// range (range_cnr) of the predictions over the spread of the residuals, the mean b0
// over the spread of the b0 volumes, and observation minus prediction of every volume
// in input units. A voxel whose divisor is 0 is 0.
void CalculateCNRMaps(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                      std::shared_ptr<PELVAR::volume<float>> std_cnr, std::shared_ptr<PELVAR::volume<float>> range_cnr,
                      std::shared_ptr<PELVAR::volume<float>> b0_snr, std::shared_ptr<PELVAR::volume<float>> residuals);

// The index of the smallest value among row `row` (1-based) of hist at the columns
// cols[k] + 1, starting from the bound 1e20 with a strict comparison (the first of
// equal values wins); -1 when no value is below the bound (all NaN, say).
int SmallestMssIndex(const NEWMAT::Matrix& hist, int row, const std::vector<unsigned int>& cols);

// The volumes, as indices within their type, that enter the movement-by-susceptibility
// estimation: with slice-to-volume movement those still within 1 mm and 1 degree in the
// estimated parameters, else all; a type that is not registered gets none.
void MoveBySuscVolumes(const DravelCommandLineOptions& clo, const ECScanManager& sm, std::vector<unsigned int>& b0s,
                       std::vector<unsigned int>& dwis);

// Optimiser iterations per interleave of estimation and re-registration.
unsigned int MoveBySuscIterationsPerInterleave(const DravelCommandLineOptions& clo);

// Reads the start fields of --init_mbs as a run writes them (rotations in Hz per degree)
// into start in Hz per radian, and hands them to the scan manager.
void ReadMoveBySuscStartFields(const DravelCommandLineOptions& clo, ECScanManager& sm, PELVAR::volume<float>& start);

// Estimates how the susceptibility field changes with the movement parameters of the
// settings (interleaved with shortened re-registrations when the diffusion-weighted
// volumes are registered; those settings stay shortened) and writes the fields.
// start: first-order start fields (Hz per mm or per radian, one volume per parameter) or
// null for none. Timed entries go to prof.
void MoveBySusceptibility(DravelCommandLineOptions& clo, ECScanManager& sm, std::shared_ptr<ReplacementManager>& dwi_rm,
                          const PELVAR::volume<float>* start, Utilities::KelvoProfiler& prof);

} // namespace DRAVEL

#endif
