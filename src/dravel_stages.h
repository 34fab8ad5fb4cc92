// The registration stages the program entry runs, the final outlier check and the
// predictions that slice-to-volume resampling needs.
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

// Estimates how the susceptibility field changes with the movement parameters of the
// settings (interleaved with shortened re-registrations when the diffusion-weighted
// volumes are registered; those settings stay shortened) and writes the fields.
// start: first-order start fields (Hz per mm or per radian, one volume per parameter) or
// null for none. Timed entries go to prof.
void MoveBySusceptibility(DravelCommandLineOptions& clo, ECScanManager& sm, std::shared_ptr<ReplacementManager>& dwi_rm,
                          const PELVAR::volume<float>* start, Utilities::KelvoProfiler& prof);

} // namespace DRAVEL

#endif
