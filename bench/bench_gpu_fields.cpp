// The device field chain on one 96 x 96 x 60 volume, on the stand-in's pool of
// HIPCPU_THREADS host threads: the EC field, unwarping (quadratic EC, susceptibility,
// spline interpolation), the model-to-scan transform, the field inversion, the
// spline fit of a slice stack with a prediction, and the movement RMS of 100 scans.
// bench_unwarp, bench_model_to_scan, bench_resample and bench_writers time the same
// stages in dravel_cpu.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "bench_util.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/StackResampler.h"

namespace {

// Builds synthetic 96 x 96 x 60 inputs and times one device stage per benchmark. object() supplies
// the smooth image, make_scan() wraps it in a scan with fixed movement and EC parameters, and
// susc_field() puts a second field on the same grid. Inputs are prepared before the timing loop,
// so a stage that needs the output of an earlier one, such as field inversion, is charged only for
// its own work. The movement RMS benchmark instead reads a 100-scan series that it first writes to
// a temporary directory.
constexpr int64_t NX = 96, NY = 96, NZ = 60;

PELVAR::volume<float> object()
{
  // Intensities stay within 700 to 1300; voxel (0, 0, 0) is exactly 1000 because its sine is 0.
  PELVAR::volume<float> ima(NX, NY, NZ);
  ima.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++)
        ima(i, j, k) = 1000.0f + 300.0f * std::sin(0.1f * i) * std::cos(0.13f * j - 0.07f * k);
  return ima;
}

// A moved scan with a quadratic EC field; spline picks the interpolation.
DRAVEL::ECScan make_scan(bool spline)
{
  NEWMAT::ColumnVector pe(3);
  pe(2) = 1.0;
  NEWMAT::ColumnVector bvec(3);
  bvec(1) = 1.0;
  // The models chosen here fix the length of the parameter vector below: six movement values for
  // ScanMovementModel(0) and ten for the quadratic EC model, 16 in all. Changing either model
  // means changing that vector.
  DRAVEL::ECScan s(object(), DRAVEL::AcqPara(pe, 0.05), DRAVEL::DiffPara(bvec, 1000.0), DRAVEL::ScanMovementModel(0),
                   DRAVEL::MultiBandGroups(NZ, 1, 0), std::make_shared<DRAVEL::QuadraticScanECModel>(true), 0, nullptr,
                   1.0);
  const PELVAR::interpolation ip = spline ? PELVAR::spline : PELVAR::trilinear;
  // The same interpolation goes in twice, so the spline flag switches both settings together.
  s.SetPolation(DRAVEL::PolationPara(ip, PELVAR::periodic, true, ip, 0.005));
  NEWMAT::ColumnVector p(16);
  const double v[16] = {1.2, -0.8, 0.5, 0.02, -0.01, 0.015, 0.5, 2.0, -0.3, 0.002, -0.001, 0.001, 0.0005, 0.0, 0.0, 10.0};
  // NEWMAT counts from 1 and the array from 0: v[0] = 1.2 lands in p(1) and v[15] = 10.0 in p(16).
  for (int i = 0; i < 16; i++) p(i + 1) = v[i];
  s.SetParams(p, DRAVEL::ParametersType::All);
  return s;
}

std::shared_ptr<const PELVAR::volume<float>> susc_field()
{
  // Only the grid and voxel size of the image are kept; the loop overwrites all its values with a
  // field between about -15 and 26.8 (15 + 0.2 * 59).
  PELVAR::volume<float> s = object();
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++) s(i, j, k) = 15.0f * std::sin(0.05f * i) * std::cos(0.04f * j) + 0.2f * k;
  // Device sampling takes no zero padding.
  s.setinterpolationmethod(PELVAR::spline);
  // Both methods have to be set on s, because the object handed out below is const.
  s.setextrapolationmethod(PELVAR::periodic);
  return std::make_shared<const PELVAR::volume<float>>(s);
}

void BM_GpuECField(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan(false);
  // Allocated once outside the loop and refilled by each iteration, so the allocation is not
  // timed.
  DRAVEL::CudaVolume f(s.GetIma(), false);
  for (auto _ : state) {
    DRAVEL::DravelInternalGpuUtils::get_ec_field(s, f);
    benchmark::DoNotOptimize(f.GetPtr());
  }
}
// Wall-clock time is needed because the library's default CPU time covers the calling thread and
// would miss kernel work done on pool threads.
BENCHMARK(BM_GpuECField)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: quadratic EC, trilinear; 1: with a susceptibility field; 2: spline.
void BM_GpuUnwarp(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan(state.range(0) == 2);
  // Case 1 keeps trilinear interpolation, so its time less that of case 0 is the cost of the
  // susceptibility field. Cases 0 and 2 pass an empty pointer.
  const auto susc = state.range(0) == 1 ? susc_field() : nullptr;
  PELVAR::volume<float> omask = s.GetIma();
  for (auto _ : state) {
    // The result is a host volume, so bringing it back from the device is part of the time, unlike
    // in BM_GpuECField, whose result stays in a device volume.
    PELVAR::volume<float> u = DRAVEL::DravelGpuUtils::GetUnwarpedScan(s, susc, nullptr, false, &omask);
    benchmark::DoNotOptimize(u.fbegin());
  }
}
BENCHMARK(BM_GpuUnwarp)->ArgNames({"case"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuModelToScan(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan(true);
  const auto susc = susc_field();
  // The scan's own image serves as the prediction, which guarantees matching grids.
  const PELVAR::volume<float> pred = s.GetIma();
  for (auto _ : state) {
    PELVAR::volume<float> u = DRAVEL::DravelGpuUtils::TransformModelToScanSpace(s, pred, susc, true);
    benchmark::DoNotOptimize(u.fbegin());
  }
}
BENCHMARK(BM_GpuModelToScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuInvertField(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan(false);
  DRAVEL::CudaVolume hz(s.GetIma(), false);
  // The steps depend on each other: the field in Hz must be filled before it can become voxel
  // displacements, and those are what gets inverted.
  DRAVEL::DravelInternalGpuUtils::get_ec_field(s, hz);
  DRAVEL::CudaVolume4D d;
  DRAVEL::FieldGpuUtils::Hz2VoxelDisplacements(hz, s.GetAcqPara(), d);
  DRAVEL::CudaVolume inmask(hz, false);
  // Ones everywhere, so no voxel is excluded from the inversion by the input mask.
  inmask = 1.0f;
  // Both outputs start empty and outlive the iterations, so only the first call meets them without
  // a size.
  DRAVEL::CudaVolume4D id;
  DRAVEL::CudaVolume omask;
  for (auto _ : state) {
    DRAVEL::FieldGpuUtils::InvertDisplacementField(d, s.GetAcqPara(), inmask, id, omask);
    benchmark::DoNotOptimize(omask.GetPtr());
  }
}
BENCHMARK(BM_GpuInvertField)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 + the phase-encode derivative of the displacement field's cubic spline, on the
// device and by the host code both builds share.
void BM_GpuJacobian(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan(false);
  DRAVEL::CudaVolume hz(s.GetIma(), false);
  DRAVEL::DravelInternalGpuUtils::get_ec_field(s, hz);
  DRAVEL::CudaVolume4D d;
  DRAVEL::FieldGpuUtils::Hz2VoxelDisplacements(hz, s.GetAcqPara(), d);
  // Declared outside the loop and passed in again by each iteration, whereas BM_HostJacobian
  // receives a new volume each time; keep this in mind when comparing the two.
  DRAVEL::CudaVolume jac;
  for (auto _ : state) {
    DRAVEL::FieldGpuUtils::GetJacobian(d, s.GetAcqPara(), jac);
    benchmark::DoNotOptimize(jac.GetPtr());
  }
}
BENCHMARK(BM_GpuJacobian)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostJacobian(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan(false);
  DRAVEL::CudaVolume hz(s.GetIma(), false);
  DRAVEL::DravelInternalGpuUtils::get_ec_field(s, hz);
  // The EC field still comes from the device and is downloaded here, so both Jacobian benchmarks
  // start from the same field. From this point on the work is done by FieldUtils on host volumes.
  const PELVAR::volume<float> d = DRAVEL::FieldUtils::Hz2VoxelDisplacements(hz.GetVolume(), s.GetAcqPara());
  for (auto _ : state) {
    PELVAR::volume<float> jac = DRAVEL::FieldUtils::GetJacobian(d, s.GetAcqPara());
    benchmark::DoNotOptimize(jac.fbegin());
  }
}
BENCHMARK(BM_HostJacobian)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stack whose sample z positions wobble around the regular planes, fitted by
// regularised cubic splines together with a prediction.
void BM_GpuStackFitWithPrediction(benchmark::State& state)
{
  const PELVAR::volume<float> ima = object();
  PELVAR::volume<float> z = ima;
  // Slices move by at most 0.3 of a slice. Within one column the sine's phase advances by 1 radian
  // per slice, so neighbouring samples stay at least about 0.71 apart and z keeps increasing with
  // k.
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++) z(i, j, k) = static_cast<float>(k) + 0.3f * std::sin(0.2f * i + 0.1f * j + k);
  PELVAR::volume<float> m = ima;
  m = 1.0f;
  const DRAVEL::CudaVolume stack(ima), zcoord(z), pred(ima), mask(m);
  for (auto _ : state) {
    // A new resampler per iteration, so no fitted result carries over from the one before.
    DRAVEL::StackResampler sr(stack, zcoord, pred, mask, 0.005);
    benchmark::DoNotOptimize(sr.GetResampledIma().GetPtr());
  }
}
BENCHMARK(BM_GpuStackFitWithPrediction)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 moved scans in a scan manager (as bench_writers builds them).
struct Series
{
  std::string dir;
  std::unique_ptr<DRAVEL::ECScanManager> sm;
  static constexpr int64_t NV = 100;
  Series()
  {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dravel_bench_gpu_fields_XXXXXX";
    dir = mkdtemp(tmpl);
    // The 4D volume takes about 221 MB (552960 voxels x 100 scans x 4 bytes) and is released when
    // the constructor ends.
    PELVAR::volume<float> v(NX, NY, NZ, NV), m(NX, NY, NZ);
    v.setdims(2.0f, 2.0f, 2.5f);
    m.setdims(2.0f, 2.0f, 2.5f);
    for (int64_t t = 0; t < NV; t++)
      for (int64_t k = 0; k < NZ; k++)
        for (int64_t j = 0; j < NY; j++)
          for (int64_t i = 0; i < NX; i++)
            v(i, j, k, t) = 1000.0f + 300.0f * std::sin(0.1f * i + 0.01f * t) * std::cos(0.13f * j - 0.07f * k);
    m = 1.0f;
    PELVAR::write_volume(v, dir + "/data.nii");
    PELVAR::write_volume(m, dir + "/mask.nii");
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // manager opens it.
    std::ofstream(dir + "/acqp.txt") << "0 1 0 0.05\n";
    std::ostringstream bv, bl;
    // Written as three rows (x, y, z) with one column per scan. The columns have unit length for
    // any a and b; scan 0 (a = 0, b = 0.3) gives about (0.296, 0, 0.955).
    for (int r = 0; r < 3; r++) {
      for (int64_t t = 0; t < NV; t++) {
        const double a = 0.7 * static_cast<double>(t), b = 0.3 + 0.45 * static_cast<double>(t);
        const double c[3] = {std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)};
        bv << (t ? " " : "") << c[r];
      }
      bv << "\n";
    }
    // Scans 0, 10, ..., 90 get b = 0, which leaves 90 diffusion-weighted scans.
    for (int64_t t = 0; t < NV; t++) bl << (t ? " " : "") << (t % 10 == 0 ? 0 : 1000);
    std::ofstream(dir + "/bvecs") << bv.str();
    std::ofstream(dir + "/bvals") << bl.str() << "\n";
    // All five files must exist by now, since the manager is given their names. The two vectors
    // hold one entry per scan and must follow NV.
    sm = std::make_unique<DRAVEL::ECScanManager>(
      dir + "/data.nii", dir + "/mask.nii", dir + "/acqp.txt", "", "", "", dir + "/bvecs", dir + "/bvals", "", 3.0, 0.08,
      DRAVEL::ECModelType::Linear, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::None,
      std::vector<unsigned int>(NV, 1), std::vector<unsigned int>(NV, 0), DRAVEL::PolationPara(),
      DRAVEL::MultiBandGroups(NZ, 1, 0), false);
    for (unsigned int i = 0; i < NV; i++) {
      // Ten values here, not 16: six for movement and four for the linear EC model. The first
      // grows with the scan number, from 0 to 1.98 at scan 99.
      NEWMAT::ColumnVector p(10);
      p(1) = 0.02 * i; p(2) = -0.5; p(3) = 0.3; p(4) = 0.001 * i; p(5) = -0.01; p(6) = 0.005;
      p(7) = 0.01; p(8) = 0.02; p(9) = -0.01; p(10) = 5.0;
      sm->Scan(i).SetParams(p, DRAVEL::ParametersType::All);
    }
  }
  ~Series()
  {
    // rmdir removes only an empty directory, so a file added in the constructor must be added to
    // this list too. The manager is destroyed after this body, so the files go while it still
    // exists.
    for (const char* f : {"data.nii", "mask.nii", "acqp.txt", "bvecs", "bvals"}) std::remove((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
};

void BM_GpuMovementRMS100(benchmark::State& state)
{
  // Static, so the costly series is built on first entry and shared by both argument values; its
  // files are removed at normal program exit.
  static Series s;
  for (auto _ : state) {
    arma::mat rms = DRAVEL::DravelGpuUtils::GetMovementRMS(*s.sm, DRAVEL::ScanType::Any, state.range(0) != 0);
    benchmark::DoNotOptimize(rms.memptr());
  }
}
// The fixed count of two keeps the library from raising the number of iterations by itself.
BENCHMARK(BM_GpuMovementRMS100)->ArgNames({"restricted"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
