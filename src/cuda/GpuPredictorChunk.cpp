// Batch sizing by a trial allocation of the device memory the batch would take.
#include "cuda/GpuPredictorChunk.h"

#include "cuda/DravelHip.h"

#include "ECScanClasses.h"
#include "cuda/DravelCudaHelperFunctions.h"

namespace DRAVEL {

GpuPredictorChunk::GpuPredictorChunk(const ECScanManager& sm, ScanType st) try
  : _ntot(sm.NScans(st)), _curr(0), _nchnk(0)
{
  // No scans: the sentinel alone, and no image to size a batch by.
  if (_ntot == 0) {
    _ind.assign(1, std::vector<unsigned int>(1, 0u));
    return;
  }
  int dev = 0;
  hipError_t ce = hipGetDevice(&dev);
  if (ce != hipSuccess) {
    throw DravelException("GpuPredictorChunk::GpuPredictorChunk: Unable to get device: hipGetDevice returned an error: " +
                          DravelCudaHelperFunctions::cudaError2String(ce));
  }
  hipDeviceProp_t prop;
  ce = hipGetDeviceProperties(&prop, dev);
  if (ce != hipSuccess) {
    throw DravelException("GpuPredictorChunk::GpuPredictorChunk: Unable to get device properties: "
                          "hipGetDeviceProperties reurned an error: " +
                          DravelCudaHelperFunctions::cudaError2String(ce));
  }
  const unsigned long F = my_sizeof(sm.Scan(0, st).GetIma());
  const unsigned long all = static_cast<unsigned long>(_ntot) * F;
  unsigned long memsz = my_min(static_cast<unsigned long>(static_cast<double>(prop.totalGlobalMem) * 0.5), all);
  // Aim at half the device and step down until a block of that size can be had.
  void* trial = nullptr;
  while (memsz > F && hipMalloc(&trial, memsz) != hipSuccess) {
    trial = nullptr;
    memsz = static_cast<unsigned long>(static_cast<double>(memsz) * 0.9);
  }
  // Keep clear of the largest block that could be had, unless everything fits.
  if (memsz != all) memsz = static_cast<unsigned long>(static_cast<double>(memsz) * 0.9);
  // The trial block goes back before any refusal, so that none is left behind.
  if (trial) static_cast<void>(hipFree(trial));
  if (memsz < F) throw DravelException("GpuPredictorChunk::GpuPredictorChunk: Not enough memory on device");
  const unsigned int chsz = my_min(_ntot, static_cast<unsigned int>(memsz / F));
  _nchnk = _ntot / chsz + (_ntot % chsz ? 1u : 0u);
  _ind.resize(_nchnk + 1);
  _gind.resize(_nchnk);
  for (unsigned int i = 0, s = 0; i < _nchnk; i++) {
    const unsigned int n = my_min(_ntot - s, chsz);
    _ind[i].resize(n);
    _gind[i].resize(n);
    for (unsigned int j = 0; j < n; j++, s++) {
      _ind[i][j] = s;
      _gind[i][j] = sm.GetGlobalIndex(s, st);
    }
  }
  _ind[_nchnk] = std::vector<unsigned int>(1, _ntot);
} DRAVEL_CATCH("DRAVEL::GpuPredictorChunk::GpuPredictorChunk(const DRAVEL::ECScanManager &, DRAVEL::ScanType)")

} // namespace DRAVEL
