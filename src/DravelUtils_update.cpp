// Registration of one scan to its prediction: scan-space derivatives of the prediction,
// the normal equations, the Levenberg-damped Gauss-Newton step of the movement and EC
// parameters, its debug dumps, and a plausibility test of proposed updates.
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <armadillo>

#include "DravelUtils.h"
#include "DravelUtils_sums.h"
#include "ECScanClasses.h"
#include "orvik/asciimatrix.h"
#include "pelvar/imageio.h"
#include "plimo/warpfns.h"

namespace DRAVEL {

namespace {

using Vol = PELVAR::volume<float>;
using SuscPtr = std::shared_ptr<const Vol>;

NEWMAT::Matrix identity4()
{
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int i = 1; i <= 4; i++) I(i, i) = 1.0;
  return I;
}

// A volume shaped like ref (size and properties) with every voxel 0.
Vol zeros_like(const Vol& ref)
{
  Vol z(ref);
  z = 0.0f;
  return z;
}

// The off-resonance field of a scan in Hz before inversion is its EC field plus the
// susceptibility field moved with the scan. A step of an EC parameter leaves the moved
// susceptibility field alone and a step of a movement parameter leaves the EC field
// alone, so the two parts are kept apart and only the one a step changes is redone.
struct FieldParts
{
  Vol ec;
  bool has_susc = false;
  Vol msusc;   // susceptibility field sampled at the scan's movement
  Vol inmask;  // 1 where that sample is valid (all 1 without a field)
};

void set_ec_part(const ECScan& scan, FieldParts& fp) { fp.ec = scan.ECField(); }

void set_susc_part(const ECScan& scan, const SuscPtr& susc, FieldParts& fp)
{
  const Vol& ima = scan.GetIma();
  PELVAR::volume<char> mask(ima.xsize(), ima.ysize(), ima.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(ima, mask);
  mask = static_cast<char>(1);
  fp.has_susc = static_cast<bool>(susc);
  if (susc) {
    fp.msusc = zeros_like(*susc);
    if (scan.IsSliceToVol()) {
      const MultiBandGroups& mbg = scan.GetMBG();
      for (unsigned int tp = 0; tp < mbg.NGroups(); tp++)
        PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(tp), mbg.SlicesAtTimePoint(tp), fp.msusc, mask,
                                 Utilities::NoOfThreads(0));
    }
    else {
      PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(), fp.msusc, mask, Utilities::NoOfThreads(0));
    }
  }
  fp.inmask = DravelUtils::ConvertMaskToFloat(mask);
}

FieldParts field_parts(const ECScan& scan, const SuscPtr& susc)
{
  FieldParts fp;
  set_ec_part(scan, fp);
  set_susc_part(scan, susc, fp);
  return fp;
}

// The displacement field (mm) that carries a model-space volume into the scan's space
// as its voxels are read: with one phase-encode axis only that component is held (in
// voxels, scaled to mm as it is read) and the other two are zero; otherwise all three.
struct FieldView
{
  const float* c[3] = {nullptr, nullptr, nullptr};  // null: the component is zero
  int scaled = -1;                                   // the component held in voxels
  float scale = 1.0f;
  NEWMAT::Matrix smat;                               // sampling matrix of the field
};

FieldView view_of(const Vol& d)
{
  FieldView fv;
  const int64_t nv = d.nvoxels();
  for (int r = 0; r < 3; r++) fv.c[r] = d.fbegin() + r * nv;
  fv.smat = d.sampling_mat();
  return fv;
}

// The phase-encode inverse of the total field: the one-axis component (idcomp, in
// voxels along axis a) or the full field in mm (full). omask (shaped like the
// prediction) gets 1 where the inverse is defined; jac gets its Jacobian. The same
// steps, in the same order, as the scan's own model-to-scan field, so the results
// agree bit for bit.
struct InverseField
{
  bool one_axis = false;
  unsigned int a = 0;
  float dim = 1.0f;
  Vol idcomp;
  Vol full;
  FieldView view() const
  {
    if (!one_axis) return view_of(full);
    FieldView fv;
    fv.c[a] = idcomp.fbegin();
    fv.scaled = static_cast<int>(a);
    fv.scale = dim;
    fv.smat = idcomp.sampling_mat();
    return fv;
  }
  // The three-component field in mm.
  Vol field() const
  {
    if (!one_axis) return full;
    const int64_t nv = idcomp.nvoxels();
    Vol d(idcomp.xsize(), idcomp.ysize(), idcomp.zsize(), 3);
    PELVAR::copybasicproperties(idcomp, d);
    const float* r = idcomp.fbegin();
    float* o = d.nsfbegin() + a * nv;
    for (int64_t v = 0; v < nv; v++) o[v] = r[v] * dim;
    return d;
  }
};

// The phase-encode axis when exactly one component of pe is set (npe counts them).
int phase_encode_axis(const NEWMAT::ColumnVector& pe, int& npe)
{
  int a = 0;
  npe = 0;
  for (int c = 2; c >= 0; c--)
    if (pe(c + 1) != 0.0) { npe++; a = c; }
  return a;
}

// The total field along the phase-encode axis in voxels, sv (ec + msusc) or sv ec, into
// tot (of ec's size).
void scaled_total_field(const FieldParts& fp, float sv, Vol& tot)
{
  const float* e = fp.ec.fbegin();
  float* t = tot.nsfbegin();
  const int64_t nv = tot.nvoxels();
  // Eight voxels at a time (the compiler leaves loops of unknown length scalar), each
  // with the same two operations.
  typedef float f8 __attribute__((vector_size(32)));
  int64_t v = 0;
  if (fp.has_susc) {
    const float* ms = fp.msusc.fbegin();
    for (; v + 8 <= nv; v += 8) {
      f8 a, b;
      std::memcpy(&a, e + v, sizeof(a));
      std::memcpy(&b, ms + v, sizeof(b));
      const f8 r = sv * (a + b);
      std::memcpy(t + v, &r, sizeof(r));
    }
    for (; v < nv; v++) t[v] = sv * (e[v] + ms[v]);
  }
  else {
    for (; v + 8 <= nv; v += 8) {
      f8 a;
      std::memcpy(&a, e + v, sizeof(a));
      const f8 r = sv * a;
      std::memcpy(t + v, &r, sizeof(r));
    }
    for (; v < nv; v++) t[v] = sv * e[v];
  }
}

InverseField inverse_field(const ECScan& scan, const FieldParts& fp, Vol& omask, Vol* jac)
{
  InverseField inv;
  const AcqPara acqp = scan.GetAcqPara();
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  int npe;
  const int a = phase_encode_axis(pe, npe);
  if (npe == 1) {
    // The inverse field is zero off the phase-encode axis, so only that component is
    // formed, inverted and scaled to mm: the same products as the three-component path.
    const float sv = static_cast<float>(pe(a + 1) * acqp.ReadOutTime());
    Vol tot(fp.ec);
    scaled_total_field(fp, sv, tot);
    omask = 1.0f;
    inv.one_axis = true;
    inv.a = static_cast<unsigned int>(a);
    inv.idcomp = FieldUtils::Invert1DDisplacementField(tot, acqp, fp.inmask, omask);
    DravelUtils::SetTrilinearInterp(omask);
    if (jac) *jac = FieldUtils::GetJacobianFrom1DField(inv.idcomp, inv.a);
    const float dims[3] = {tot.xdim(), tot.ydim(), tot.zdim()};
    inv.dim = dims[a];
    return inv;
  }
  Vol tot = fp.ec;
  if (fp.has_susc) tot += fp.msusc;
  const Vol dfield = FieldUtils::Hz2VoxelDisplacements(tot, acqp);
  omask = 1.0f;
  const Vol idfield = FieldUtils::Invert3DDisplacementField(dfield, acqp, fp.inmask, omask);
  DravelUtils::SetTrilinearInterp(omask);
  if (jac) *jac = FieldUtils::GetJacobian(idfield, acqp);
  inv.full = FieldUtils::Voxel2MMDisplacements(idfield);
  return inv;
}

// Buffers of the perturbed fields, kept across the derivatives of one update: a fresh
// volume per derivative costs an allocation, its page faults and a fill or copy that the
// next pass overwrites anyway. Only the values change between derivatives; sizes and
// properties stay those of the first use.
struct DerivativeScratch
{
  Vol tot;                      // total field along the phase-encode axis, in voxels
  Vol fmask;                    // mask of the inverse where the general form needs one
  Vol jac;
  InverseField inv;
  PELVAR::volume<char> valid;   // where the moved susceptibility field is defined
  std::vector<char> allz;       // every z slice
};

bool same_grid(const Vol& a, const Vol& b)
{
  return a.xsize() == b.xsize() && a.ysize() == b.ysize() && a.zsize() == b.zsize() && a.tsize() == b.tsize();
}

// Whether inverse_field_reusing takes its own slice-wise path (phase encoding along x
// or y, the fields on one grid), which reads neither the input nor the output mask.
bool inverts_in_slices(const ECScan& scan, const FieldParts& fp)
{
  int npe;
  const int a = phase_encode_axis(scan.GetAcqPara().PhaseEncodeVector(), npe);
  return npe == 1 && a != 2 && !(fp.has_susc && !same_grid(fp.msusc, fp.ec));
}

// set_susc_part into the buffers of the previous derivative.
void set_susc_part_reusing(const ECScan& scan, const SuscPtr& susc, FieldParts& fp, DerivativeScratch& w)
{
  const Vol& ima = scan.GetIma();
  if (!susc || w.valid.xsize() != ima.xsize() || w.valid.ysize() != ima.ysize() || w.valid.zsize() != ima.zsize() ||
      !same_grid(fp.msusc, *susc) || !same_grid(fp.inmask, ima)) {
    set_susc_part(scan, susc, fp);
    if (susc) {
      w.valid.reinitialize(ima.xsize(), ima.ysize(), ima.zsize(), Utilities::NoOfThreads(0));
      PELVAR::copybasicproperties(ima, w.valid);
    }
    return;
  }
  PELVAR::copybasicproperties(*susc, fp.msusc);
  if (scan.IsSliceToVol()) {
    // Slices of no group keep the values a fresh volume and mask start with.
    w.valid = static_cast<char>(1);
    float* ms = fp.msusc.nsfbegin();
    std::fill(ms, ms + fp.msusc.totalElements(), 0.0f);
    const MultiBandGroups& mbg = scan.GetMBG();
    for (unsigned int tp = 0; tp < mbg.NGroups(); tp++)
      PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(tp), mbg.SlicesAtTimePoint(tp), fp.msusc, w.valid,
                               Utilities::NoOfThreads(0));
  }
  else if (inverts_in_slices(scan, fp)) {
    // Every voxel of the field is written; the slice-wise inversion reads no mask, so
    // none is formed and fp.inmask is left as it was.
    PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(), fp.msusc, Utilities::NoOfThreads(0));
    return;
  }
  else {
    // Every voxel of the field and of its mask is written.
    PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(), fp.msusc, w.valid, Utilities::NoOfThreads(0));
  }
  // The slice-wise inversion reads no mask: fp.inmask is left as it was.
  if (inverts_in_slices(scan, fp)) return;
  // ConvertMaskToFloat's conversion, into the held mask.
  const char* src = w.valid.fbegin();
  float* dst = fp.inmask.nsfbegin();
  const int64_t nv = fp.inmask.nvoxels();
  for (int64_t v = 0; v < nv; v++) dst[v] = static_cast<float>(static_cast<signed char>(src[v]));
}

// inverse_field for a derivative, into the scratch buffers. Phase encoding along x or y
// only: the slice-wise inversion and Jacobian over every slice run the loops of the
// whole-field forms. Anything else takes inverse_field itself.
const InverseField& inverse_field_reusing(const ECScan& scan, const FieldParts& fp, DerivativeScratch& w)
{
  const AcqPara acqp = scan.GetAcqPara();
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  int npe;
  const int a = phase_encode_axis(pe, npe);
  if (!inverts_in_slices(scan, fp)) {
    if (!same_grid(w.fmask, fp.ec)) w.fmask = zeros_like(fp.ec);
    w.inv = inverse_field(scan, fp, w.fmask, &w.jac);
    return w.inv;
  }
  if (!same_grid(w.tot, fp.ec) || !w.inv.one_axis || !same_grid(w.inv.idcomp, fp.ec) || !same_grid(w.jac, fp.ec)) {
    w.tot = fp.ec;
    w.inv = InverseField();
    w.inv.idcomp = fp.ec;
    w.jac.reinitialize(fp.ec.xsize(), fp.ec.ysize(), fp.ec.zsize(), Utilities::NoOfThreads(0));
    w.allz.assign(static_cast<size_t>(fp.ec.zsize()), 1);
  }
  PELVAR::copybasicproperties(fp.ec, w.tot);
  PELVAR::copybasicproperties(fp.ec, w.inv.idcomp);
  PELVAR::copybasicproperties(fp.ec, w.jac);
  scaled_total_field(fp, static_cast<float>(pe(a + 1) * acqp.ReadOutTime()), w.tot);
  // The derivatives read the inverse and its Jacobian only, never its mask.
  FieldUtils::Invert1DDisplacementFieldInSlices(w.tot, acqp, w.allz, w.inv.idcomp);
  FieldUtils::GetJacobianFrom1DFieldInSlices(w.inv.idcomp, static_cast<unsigned int>(a), w.allz, w.jac);
  w.inv.one_axis = true;
  w.inv.a = static_cast<unsigned int>(a);
  const float dims[3] = {w.tot.xdim(), w.tot.ydim(), w.tot.zdim()};
  w.inv.dim = dims[a];
  return w.inv;
}

Vol model_to_scan_field(const ECScan& scan, const FieldParts& fp, Vol& omask, Vol* jac)
{
  return inverse_field(scan, fp, omask, jac).field();
}

// Model-space sampling points of every scan voxel through the field d.
ImageCoordinates sampling_coordinates(const Vol& pred, const ECScan& scan, const Vol& d)
{
  ImageCoordinates coords(static_cast<unsigned int>(pred.xsize()), static_cast<unsigned int>(pred.ysize()),
                          static_cast<unsigned int>(pred.zsize()));
  if (scan.IsSliceToVol()) {
    const MultiBandGroups& mbg = scan.GetMBG();
    for (unsigned int tp = 0; tp < mbg.NGroups(); tp++)
      DravelUtils::transform_coordinates(pred, d, scan.ForwardMovementMatrix(tp), mbg.SlicesAtTimePoint(tp), coords,
                                         nullptr);
  }
  else {
    DravelUtils::transform_coordinates(pred, d, scan.ForwardMovementMatrix(), std::vector<unsigned int>(), coords,
                                       nullptr);
  }
  return coords;
}

// What one evaluation of a scan at its current parameters yields: the prediction in
// scan space (Jacobian-modulated) with its mask (valid samples inside the binarised
// model-space mask), the Jacobian and, when asked for, the spatial gradient and the
// field parts and displacement field the derivatives start from.
struct ScanSpacePrediction
{
  FieldParts parts;
  Vol d;
  Vol jac;
  Vol raw;   // the prediction resampled, before the Jacobian modulation
  Vol pios;
  Vol grad;
  Vol mios;
  Vol mask;
};

ScanSpacePrediction predict_in_scan_space(const Vol& pred, const ECScan& scan, const SuscPtr& susc,
                                          const Vol& pmask, bool with_grad)
{
  ScanSpacePrediction sp;
  sp.parts = field_parts(scan, susc);
  Vol fmask = zeros_like(pred);
  // The inverse field replaces the Jacobian whole.
  sp.d = model_to_scan_field(scan, sp.parts, fmask, &sp.jac);
  // Without derivatives to follow, neither the field parts nor the unmodulated
  // prediction are read again: they go as soon as they are used.
  if (!with_grad) sp.parts = FieldParts();
  sp.mask = fmask;
  sp.raw = DravelUtils::warp_into_scan_space(pred, scan, sp.d, sp.mask, nullptr, with_grad ? &sp.grad : nullptr);
  if (with_grad) sp.pios = sp.raw;
  else sp.pios = std::move(sp.raw);
  sp.pios *= sp.jac;
  // The mask of the inverse serves as the scratch mask of the second resampling: it is
  // not read after it.
  sp.mios = DravelUtils::warp_into_scan_space(pmask, scan, sp.d, fmask, nullptr, nullptr);
  sp.mios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
  sp.mask *= sp.mios;
  return sp;
}

void check_whichp(ParametersType whichp)
{
  if (whichp != ParametersType::Movement && whichp != ParametersType::EC && whichp != ParametersType::All)
    throw DravelException("DravelUtils::get_partial_derivatives_in_scan_space: Derivatives only of Movement, EC or All parameters");
}

// The pointers of one row of set_derivative's voxel loop.
struct DerivativeRow
{
  const float* dr[3];          // the field along the row, per axis
  const float* bc[3];          // base sampling points
  const float* g[3];           // gradient
  const float* b;              // raw prediction
  const float* jj;             // Jacobian at the step
  const float* bj;             // base Jacobian
  float* o;
};

template <int W> struct FloatLanes;
template <> struct FloatLanes<4> { typedef float V __attribute__((vector_size(16))); };
template <> struct FloatLanes<8> { typedef float V __attribute__((vector_size(32))); };

// W voxels of the row at a time from first (returns where it stopped), each lane with
// the scalar form's operations in its order.
template <int W>
__attribute__((always_inline)) inline int64_t derivative_row_lanes(const DerivativeRow& w, int64_t first, int64_t nx,
                                                                   const float (&A)[3][4], const float (&B)[3][4],
                                                                   const float (&ry)[3], const float (&rz)[3], float h)
{
  typedef typename FloatLanes<W>::V V;
  int64_t i = first;
  for (; i + W <= nx; i += W) {
    V fi, d[3], bc[3], g[3], b, jj, bj;
    for (int l = 0; l < W; l++) fi[l] = static_cast<float>(i + l);
    for (int r = 0; r < 3; r++) {
      std::memcpy(&d[r], w.dr[r] + i, sizeof(V));
      std::memcpy(&bc[r], w.bc[r] + i, sizeof(V));
      std::memcpy(&g[r], w.g[r] + i, sizeof(V));
    }
    std::memcpy(&b, w.b + i, sizeof(V));
    std::memcpy(&jj, w.jj + i, sizeof(V));
    std::memcpy(&bj, w.bj + i, sizeof(V));
    V x[3];
    for (int r = 0; r < 3; r++) x[r] = A[r][0] * fi + ry[r] + rz[r] + A[r][3] + d[r];
    V q[3];
    for (int r = 0; r < 3; r++) q[r] = B[r][0] * x[0] + B[r][1] * x[1] + B[r][2] * x[2] + B[r][3];
    const V cx = q[0] - bc[0], cy = q[1] - bc[1], cz = q[2] - bc[2];
    const V dg = cx * g[0] + cy * g[1] + cz * g[2];
    const V t1 = bj * (dg / h);
    const V t2 = (b * (jj - bj)) / h;
    const V v = t1 + t2;
    std::memcpy(w.o + i, &v, sizeof(V));
  }
  return i;
}

#if defined(__x86_64__)
const bool has_avx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) int64_t derivative_row8(const DerivativeRow& w, int64_t nx, const float (&A)[3][4],
                                                        const float (&B)[3][4], const float (&ry)[3],
                                                        const float (&rz)[3], float h)
{
  return derivative_row_lanes<8>(w, 0, nx, A, B, ry, rz, h);
}
#endif

// The derivative of the modulated prediction P(q) J by the product rule:
// derivs(k) = basejac ((q - basecoord) . grad) / h + raw (jac - basejac) / h, in float,
// where raw is P at the base sampling points and q are the model-space sampling points
// of the scan sc through the field f, formed as the coordinate transform forms them.
// One pass, without a coordinate object per derivative.
void set_derivative(Vol& derivs, int64_t k, const Vol& pred, const ECScan& sc, const FieldView& f,
                    const ImageCoordinates& basecoord, const Vol& grad, const Vol& raw, const Vol& jac,
                    const Vol& basejac, float h)
{
  const int64_t nx = raw.xsize(), ny = raw.ysize(), nz = raw.zsize(), nv = raw.nvoxels();
  const float* pg[3] = {grad.fbegin(0), grad.fbegin(1), grad.fbegin(2)};
  const float* pb = raw.fbegin();
  const float* pj = jac.fbegin();
  const float* pbj = basejac.fbegin();
  float* out = derivs.nsfbegin() + k * nv;
  float A[3][4];
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) A[r][c] = static_cast<float>(f.smat(r + 1, c + 1));
  const NEWMAT::Matrix iS = pred.sampling_mat().i();
  auto slices_with = [&](const NEWMAT::Matrix& M, const std::vector<unsigned int>* slices) {
    const NEWMAT::Matrix Bd = iS * M.i();
    float B[3][4];
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 4; c++) B[r][c] = static_cast<float>(Bd(r + 1, c + 1));
    const int64_t nsl = slices ? static_cast<int64_t>(slices->size()) : nz;
    std::vector<float> drow(static_cast<size_t>(3 * nx));
    float* dr[3] = {drow.data(), drow.data() + nx, drow.data() + 2 * nx};
    const float* bc[3] = {basecoord.xbegin(), basecoord.ybegin(), basecoord.zbegin()};
    for (int64_t s = 0; s < nsl; s++) {
      const unsigned int kk = slices ? (*slices)[static_cast<size_t>(s)] : static_cast<unsigned int>(s);
      const float fk = static_cast<float>(kk);
      for (int64_t j = 0; j < ny; j++) {
        const float fj = static_cast<float>(j);
        const int64_t v0 = (static_cast<int64_t>(kk) * ny + j) * nx;
        // The field along the row first, so that the voxel loop has no branches.
        for (int r = 0; r < 3; r++) {
          const float* c = f.c[r];
          if (c == nullptr) std::fill(dr[r], dr[r] + nx, 0.0f);
          else if (r == f.scaled) for (int64_t i = 0; i < nx; i++) dr[r][i] = c[v0 + i] * f.scale;
          else std::copy(c + v0, c + v0 + nx, dr[r]);
        }
        float ry[3], rz[3];  // the row's products, added after A[r][0] fi as the coordinate transform adds them
        for (int r = 0; r < 3; r++) { ry[r] = A[r][1] * fj; rz[r] = A[r][2] * fk; }
        // Eight or four voxels at a time, then one at a time.
        const float* pbx = bc[0] + v0; const float* pby = bc[1] + v0; const float* pbz = bc[2] + v0;
        const float* g0 = pg[0] + v0; const float* g1 = pg[1] + v0; const float* g2 = pg[2] + v0;
        const float* b = pb + v0; const float* jj = pj + v0; const float* bj = pbj + v0;
        float* o = out + v0;
        const DerivativeRow w{{dr[0], dr[1], dr[2]}, {pbx, pby, pbz}, {g0, g1, g2}, b, jj, bj, o};
        int64_t i = 0;
#if defined(__x86_64__)
        if (has_avx2) i = derivative_row8(w, nx, A, B, ry, rz, h);
#endif
        i = derivative_row_lanes<4>(w, i, nx, A, B, ry, rz, h);
        for (; i < nx; i++) {
          const float fi = static_cast<float>(i);
          float x[3];
          for (int r = 0; r < 3; r++) x[r] = A[r][0] * fi + ry[r] + rz[r] + A[r][3] + dr[r][i];
          float q[3];
          for (int r = 0; r < 3; r++) q[r] = B[r][0] * x[0] + B[r][1] * x[1] + B[r][2] * x[2] + B[r][3];
          const float cx = q[0] - pbx[i], cy = q[1] - pby[i], cz = q[2] - pbz[i];
          const float dg = cx * g0[i] + cy * g1[i] + cz * g2[i];
          const float t1 = bj[i] * (dg / h);
          const float t2 = (b[i] * (jj[i] - bj[i])) / h;
          o[i] = t1 + t2;
        }
      }
    }
  };
  if (sc.IsSliceToVol()) {
    const MultiBandGroups& mbg = sc.GetMBG();
    std::vector<char> done(static_cast<size_t>(nz), 0);
    for (unsigned int tp = 0; tp < mbg.NGroups(); tp++) {
      const std::vector<unsigned int>& sl = mbg.SlicesAtTimePoint(tp);
      slices_with(sc.ForwardMovementMatrix(tp), &sl);
      for (unsigned int kk : sl) done[kk] = 1;
    }
    // A slice in no group keeps its grid point in both sets of coordinates.
    for (int64_t kk = 0; kk < nz; kk++) {
      if (done[static_cast<size_t>(kk)]) continue;
      for (int64_t v = kk * nx * ny; v < (kk + 1) * nx * ny; v++) {
        const int64_t i = v % nx, j = (v / nx) % ny;
        const float cx = static_cast<float>(i) - basecoord.xbegin()[v], cy = static_cast<float>(j) - basecoord.ybegin()[v],
                    cz = static_cast<float>(kk) - basecoord.zbegin()[v];
        const float dg = cx * pg[0][v] + cy * pg[1][v] + cz * pg[2][v];
        out[v] = pbj[v] * (dg / h) + (pb[v] * (pj[v] - pbj[v])) / h;
      }
    }
  }
  else {
    slices_with(sc.ForwardMovementMatrix(), nullptr);
  }
}

// The derivative series from a prediction already in scan space: raw (not yet
// modulated) with the Jacobian and gradient, the field parts and displacement field at
// the scan's parameters. The parts are taken over (left empty): a movement step keeps
// their EC field and an EC step their moved susceptibility field, and moving them in
// spares a copy of each. The field d goes once the base sampling points are formed
// unless the movement steps read it (no susceptibility field), and so does the parts'
// mask where the inversion of the steps reads none.
Vol derivatives_from(const Vol& pred, const ECScan& scan, const SuscPtr& susc, ParametersType whichp,
                     FieldParts& parts,
                     Vol& d, const Vol& raw, const Vol& basejac, const Vol& grad)
{
  const bool has_susc = parts.has_susc;
  const ImageCoordinates basecoord = sampling_coordinates(pred, scan, d);
  if (has_susc) d = Vol();
  if (inverts_in_slices(scan, parts)) parts.inmask = Vol();
  Vol derivs(raw.xsize(), raw.ysize(), raw.zsize(), static_cast<int64_t>(scan.NDerivs(whichp)));
  PELVAR::copybasicproperties(scan.GetIma(), derivs);
  ECScan sc(scan);
  DerivativeScratch w;
  if (whichp == ParametersType::Movement || whichp == ParametersType::All) {
    // A movement step changes only the moved susceptibility field; without one the
    // field, and with it the Jacobian, stay those of the base.
    FieldParts mp;
    mp.ec = std::move(parts.ec);
    for (unsigned int i = 0; i < sc.NCompoundDerivs(ParametersType::Movement); i++) {
      const DerivativeInstructions di = sc.GetCompoundDerivInstructions(i, ParametersType::Movement);
      if (di.IsSpatiallyMod())
        throw DravelException("DravelUtils::get_partial_derivatives_in_scan_space: Spatial modulation requested");
      const unsigned int k = di.GetPrimaryIndex();
      const float h = di.GetPrimaryScale();
      const double p = sc.GetDerivParam(k, ParametersType::Movement);
      sc.SetDerivParam(k, p + static_cast<double>(h), ParametersType::Movement);
      if (has_susc) {
        set_susc_part_reusing(sc, susc, mp, w);
        const InverseField& pd = inverse_field_reusing(sc, mp, w);
        set_derivative(derivs, k, pred, sc, pd.view(), basecoord, grad, raw, w.jac, basejac, h);
      }
      else {
        set_derivative(derivs, k, pred, sc, view_of(d), basecoord, grad, raw, basejac, basejac, h);
      }
      sc.SetDerivParam(k, p, ParametersType::Movement);
      const int64_t nv = raw.nvoxels();
      const float* prim = derivs.fbegin() + static_cast<int64_t>(k) * nv;
      for (unsigned int j = 0; j < di.NSecondary(); j++) {
        const std::vector<float> w = di.GetSliceModulator(j).GetMod();
        float* sec = derivs.nsfbegin() + static_cast<int64_t>(di.GetSecondaryIndex(j)) * nv;
        const int64_t nxy = raw.xsize() * raw.ysize();
        for (int64_t z = 0; z < raw.zsize(); z++)
          for (int64_t v = z * nxy; v < (z + 1) * nxy; v++) sec[v] = w[static_cast<size_t>(z)] * prim[v];
      }
    }
  }
  if (whichp == ParametersType::EC || whichp == ParametersType::All) {
    const int64_t offset = (whichp == ParametersType::All) ? sc.NDerivs(ParametersType::Movement) : 0;
    FieldParts ep;
    ep.has_susc = has_susc;
    ep.msusc = std::move(parts.msusc);
    ep.inmask = std::move(parts.inmask);
    for (unsigned int i = 0; i < sc.NDerivs(ParametersType::EC); i++) {
      const double h = sc.GetDerivScale(i, ParametersType::EC);
      const double p = sc.GetDerivParam(i, ParametersType::EC);
      sc.SetDerivParam(i, p + h, ParametersType::EC);
      set_ec_part(sc, ep);
      const InverseField& pd = inverse_field_reusing(sc, ep, w);
      set_derivative(derivs, offset + i, pred, sc, pd.view(), basecoord, grad, raw, w.jac, basejac,
                     static_cast<float>(h));
      sc.SetDerivParam(i, p, ParametersType::EC);
    }
  }
  return derivs;
}

using dravel_utils_sums::masked_sum_of_squares;

bool in_list(unsigned int i, const std::vector<unsigned int>& l)
{
  for (unsigned int e : l) if (e == i) return true;
  return false;
}

// prefix + kind + "_%02d_%04d" (+ suffix); wider numbers widen the fields.
std::string debug_name(const std::string& prefix, const char* kind, unsigned int iter, unsigned int scindx,
                       const char* suffix = "")
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "_%02u_%04u", iter, scindx);
  return prefix + "_" + kind + buf + suffix;
}

// The parameters of kind whichp, in derivative order, without the field offset.
std::vector<double> derivative_params(const ECScan& scan, ParametersType whichp)
{
  std::vector<double> p(scan.NDerivs(whichp));
  for (unsigned int i = 0; i < p.size(); i++) p[i] = scan.GetDerivParam(i, whichp);
  return p;
}

void set_derivative_params(ECScan& scan, ParametersType whichp, const std::vector<double>& entry,
                           const arma::colvec* update)
{
  for (unsigned int i = 0; i < entry.size(); i++)
    scan.SetDerivParam(i, update ? entry[i] + (*update)(i) : entry[i], whichp);
}

} // namespace

// ---- derivatives and normal equations ---------------------------------------------------

PELVAR::volume<float> DravelUtils::get_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                         const ECScan& scan,
                                                                         std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                         ParametersType whichp) try
{
  check_whichp(whichp);
  FieldParts parts = field_parts(scan, susc);
  Vol skrutt = zeros_like(pred);
  Vol basejac;  // replaced whole by the inverse field
  Vol d = model_to_scan_field(scan, parts, skrutt, &basejac);
  Vol grad;
  const Vol raw = DravelUtils::warp_into_scan_space(pred, scan, d, skrutt, nullptr, &grad);
  return derivatives_from(pred, scan, susc, whichp, parts, d, raw, basejac, grad);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::get_partial_derivatives_in_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, DRAVEL::ParametersType)")

NEWMAT::Matrix DravelUtils::make_XtX(const PELVAR::volume<float>& vols, const PELVAR::volume<float>& mask) try
{
  if (vols.xsize() != mask.xsize() || vols.ysize() != mask.ysize() || vols.zsize() != mask.zsize())
    throw DravelException("DravelUtils::make_XtX: vols and mask must have the same size");
  const int64_t n = vols.tsize(), nv = mask.nvoxels();
  NEWMAT::Matrix XtX(static_cast<int>(n), static_cast<int>(n));
  XtX = 0.0;
  if (n == 0) return XtX;
  // All sums in one walk over the voxels, each still in voxel order, so that every
  // element equals its own walk bit for bit. The masked voxels are gathered in blocks,
  // one row of n4 values per voxel (zero-padded to a multiple of four).
  const int64_t n4 = (n + 3) / 4 * 4;
  const int64_t blk = 128;
  std::vector<double> full(static_cast<size_t>(n4 * n4), 0.0);
  std::vector<float> buf(static_cast<size_t>(blk * n4), 0.0f);
  std::vector<const float*> col(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; r++) col[static_cast<size_t>(r)] = vols.fbegin(r);
  const float* m = mask.fbegin();
  dravel_utils_sums::add_masked_products(col.data(), m, 0, nv, n, n4, blk, buf.data(), full.data());
  for (int r = 1; r <= n; r++)
    for (int c = r; c <= n; c++) XtX(r, c) = full[static_cast<size_t>((r - 1) * n4 + (c - 1))];
  for (int r = 1; r <= n; r++)
    for (int c = r + 1; c <= n; c++) XtX(c, r) = XtX(r, c);
  return XtX;
} DRAVEL_CATCH("static NEWMAT::Matrix DRAVEL::DravelUtils::make_XtX(const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

NEWMAT::ColumnVector DravelUtils::make_Xty(const PELVAR::volume<float>& Xvols, const PELVAR::volume<float>& Yvol,
                                           const PELVAR::volume<float>& mask) try
{
  if (Xvols.xsize() != mask.xsize() || Xvols.ysize() != mask.ysize() || Xvols.zsize() != mask.zsize() ||
      Yvol.xsize() != mask.xsize() || Yvol.ysize() != mask.ysize() || Yvol.zsize() != mask.zsize())
    throw DravelException("DravelUtils::make_Xty: Xvols, Yvol and mask must have the same size");
  const int64_t n = Xvols.tsize(), nv = mask.nvoxels();
  NEWMAT::ColumnVector Xty(static_cast<int>(n));
  Xty = 0.0;
  const float* m = mask.fbegin();
  const float* y = Yvol.fbegin();
  for (int64_t r = 0; r < n; r++) {
    const float* x = Xvols.fbegin(r);
    double s = 0.0;
    for (int64_t v = 0; v < nv; v++)
      if (m[v] != 0.0f) s += static_cast<double>(x[v] * y[v]);
    Xty(static_cast<int>(r) + 1) = s;
  }
  return Xty;
} DRAVEL_CATCH("static NEWMAT::ColumnVector DRAVEL::DravelUtils::make_Xty(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

void DravelUtils::make_XtX_and_Xty(const PELVAR::volume<float>& Xvols, const PELVAR::volume<float>& Yvol,
                                   const PELVAR::volume<float>& mask, NEWMAT::Matrix& XtX,
                                   NEWMAT::ColumnVector& Xty) try
{
  if (Xvols.xsize() != mask.xsize() || Xvols.ysize() != mask.ysize() || Xvols.zsize() != mask.zsize() ||
      Yvol.xsize() != mask.xsize() || Yvol.ysize() != mask.ysize() || Yvol.zsize() != mask.zsize())
    throw DravelException("DravelUtils::make_XtX_and_Xty: Xvols, Yvol and mask must have the same size");
  const int64_t n = Xvols.tsize(), nv = mask.nvoxels();
  XtX.ReSize(static_cast<int>(n), static_cast<int>(n));
  XtX = 0.0;
  Xty.ReSize(static_cast<int>(n));
  Xty = 0.0;
  if (n == 0) return;
  // y rides along as one more column of the gathered rows.
  const int64_t stride = (n + 1 + 7) / 8 * 8;
  const int64_t blk = 128;
  std::vector<double> full(static_cast<size_t>(stride * stride), 0.0);
  std::vector<float> buf(static_cast<size_t>(blk * stride), 0.0f);
  std::vector<const float*> col(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; r++) col[static_cast<size_t>(r)] = Xvols.fbegin(r);
  dravel_utils_sums::add_masked_normal_equations(col.data(), Yvol.fbegin(), mask.fbegin(), 0, nv, n, stride, blk,
                                                 buf.data(), full.data());
  for (int r = 1; r <= n; r++) {
    for (int c = r; c <= n; c++) XtX(r, c) = full[static_cast<size_t>((r - 1) * stride + (c - 1))];
    Xty(r) = full[static_cast<size_t>((r - 1) * stride + n)];
  }
  for (int r = 1; r <= n; r++)
    for (int c = r + 1; c <= n; c++) XtX(c, r) = XtX(r, c);
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::make_XtX_and_Xty(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, NEWMAT::Matrix &, NEWMAT::ColumnVector &)")

// ---- the damped update ----------------------------------------------------------------------

double DravelUtils::MovAndECParamUpdate(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                        std::shared_ptr<const PELVAR::volume<float>> bias,
                                        const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                        unsigned int scindx, unsigned int iter, unsigned int level, ECScan& scan) try
{
  return param_update(pred, susc, bias, pmask, ParametersType::All, fwhm, very_verbose, scindx, iter, level, scan);
} DRAVEL_CATCH("static double DRAVEL::DravelUtils::MovAndECParamUpdate(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, float, bool, unsigned int, unsigned int, unsigned int, DRAVEL::ECScan &)")

double DravelUtils::MovAndECParamUpdate(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                        std::shared_ptr<const PELVAR::volume<float>> bias,
                                        const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                        ECScan& scan) try
{
  return param_update(pred, susc, bias, pmask, ParametersType::All, fwhm, very_verbose, 0, 0, 0, scan);
} DRAVEL_CATCH("static double DRAVEL::DravelUtils::MovAndECParamUpdate(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, float, bool, DRAVEL::ECScan &)")

double DravelUtils::param_update(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                 std::shared_ptr<const PELVAR::volume<float>> bias, const PELVAR::volume<float>& pmask,
                                 ParametersType whichp, float fwhm, bool very_verbose, unsigned int scindx,
                                 unsigned int iter, unsigned int level, ECScan& scan) try
{
  static std::mutex cout_mutex;
  check_whichp(whichp);
  // One field, one resampling with gradient and one of the mask serve the cost, the
  // mask and the derivatives alike.
  ScanSpacePrediction sp = predict_in_scan_space(pred, scan, susc, pmask, true);
  const double masksum = sp.mask.sum();
  if (masksum == 0.0)
    throw DravelException("DravelUtils::param_update: No valid voxels in mask for volume #" + std::to_string(scindx));
  // The difference first: the modulated prediction and the resampled brain mask are
  // then read only by the debug dumps, and without them they go before the derivatives
  // add their own buffers.
  Vol dima = sp.pios - scan.GetIma();
  if (fwhm != 0.0f) {
    sp.mask.setextrapolationmethod(PELVAR::zeropad);
    dima = Smooth(dima, fwhm, sp.mask);
  }
  if (!level) {
    sp.pios = Vol();
    sp.mios = Vol();
  }
  Vol derivs = derivatives_from(pred, scan, susc, whichp, sp.parts, sp.d, sp.raw, sp.jac, sp.grad);
  sp.d = Vol();
  sp.raw = Vol();
  sp.grad = Vol();
  if (fwhm != 0.0f) {
    sp.mask.setextrapolationmethod(PELVAR::zeropad);
    derivs = Smooth(derivs, fwhm, sp.mask);
  }
  NEWMAT::Matrix XtX;
  NEWMAT::ColumnVector Xty;
  make_XtX_and_Xty(derivs, dima, sp.mask, XtX, Xty);
  const arma::colvec lHb = scan.GetRegGrad(whichp);
  const arma::mat H = scan.GetRegHess(whichp);
  const double mss = masked_sum_of_squares(dima, sp.mask) / masksum + scan.GetReg(whichp);
  const arma::uword n = XtX.n_rows;
  const arma::mat A = static_cast<const arma::mat&>(XtX) / masksum + H;
  const arma::colvec b = static_cast<const arma::colvec&>(Xty) / masksum + lHb;
  double lambda = scan.GetLevenbergLambda();
  arma::colvec update = -arma::solve(A + lambda * arma::eye(n, n), b);
  Vol sims(Utilities::NoOfThreads(0));
  if (level) sims = scan.GetUnwarpedIma(susc);
  // Rejected steps go back to these values, not to the value plus the step minus the
  // step: a NaN step would otherwise leave NaN parameters behind.
  const std::vector<double> entry = derivative_params(scan, whichp);
  set_derivative_params(scan, whichp, entry, &update);
  if (level) {
    write_debug_info_for_param_update(scan, scindx, iter, level, fwhm, derivs, sp.mask, sp.mios, sp.pios, sp.jac,
                                      susc, bias, pred, dima, sims, pmask, XtX, Xty, NEWMAT::ColumnVector(update));
  }
  // The trials need none of the base's images: they go before a trial adds its own.
  derivs = Vol();
  dima = Vol();
  sp = ScanSpacePrediction();
  const std::vector<unsigned int> dbg(1, scindx);
  double new_mss = calculate_new_mss(pred, susc, pmask, scan, fwhm, whichp, scindx, iter, level, dbg) + scan.GetReg(whichp);
  if (!std::isnan(new_mss) && mss > new_mss) {
    // Not below the smallest normal double: a zero lambda would never grow back to
    // the limit of the retries.
    scan.SetLevenbergLambda(std::max(0.1 * lambda, std::numeric_limits<double>::min()));
    return mss;
  }
  auto print_rejection = [&](const char* what) {
    if (!very_verbose) return;
    std::lock_guard<std::mutex> lock(cout_mutex);
    std::cout << "DravelUtils::param_update: " << what << scindx << std::endl;
    std::cout << "DravelUtils::param_update: Levenberg-lambda = " << scan.GetLevenbergLambda()
              << ", original mss = " << mss << ", after update mss = " << new_mss << std::endl;
  };
  while ((std::isnan(new_mss) || new_mss >= mss) && scan.GetLevenbergLambda() < 1e6) {
    print_rejection("updates rejected for volume #");
    set_derivative_params(scan, whichp, entry, nullptr);
    lambda = 10.0 * scan.GetLevenbergLambda();
    scan.SetLevenbergLambda(lambda);
    update = -arma::solve(A + lambda * arma::eye(n, n), b);
    set_derivative_params(scan, whichp, entry, &update);
    new_mss = calculate_new_mss(pred, susc, pmask, scan, fwhm, whichp, scindx, iter, level, dbg) + scan.GetReg(whichp);
  }
  if (std::isnan(new_mss) || new_mss >= mss) {
    print_rejection("Final attempt, updates rejected for volume #");
    set_derivative_params(scan, whichp, entry, nullptr);
  }
  scan.ResetLevenbergLambda();
  return mss;
} DRAVEL_CATCH("static double DRAVEL::DravelUtils::param_update(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, DRAVEL::ParametersType, float, bool, unsigned int, unsigned int, unsigned int, DRAVEL::ECScan &)")

double DravelUtils::calculate_new_mss(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                      const PELVAR::volume<float>& pmask, const ECScan& scan, float fwhm,
                                      ParametersType whichp, unsigned int scindx, unsigned int iter,
                                      unsigned int level, const std::vector<unsigned int>& debug_indx) try
{
  ScanSpacePrediction sp = predict_in_scan_space(pred, scan, susc, pmask, false);
  Vol dima = sp.pios - scan.GetIma();
  if (fwhm != 0.0f) {
    sp.mask.setextrapolationmethod(PELVAR::zeropad);
    dima = Smooth(dima, fwhm, sp.mask);
  }
  const double mss = masked_sum_of_squares(dima, sp.mask) / sp.mask.sum();
  if (level) write_debug_info_updated_mss(scan, scindx, whichp, debug_indx, iter, level, pred, sp.mask, dima, sp.pios, susc);
  return mss;
} DRAVEL_CATCH("static double DRAVEL::DravelUtils::calculate_new_mss(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, const DRAVEL::ECScan &, float, DRAVEL::ParametersType, unsigned int, unsigned int, unsigned int, const std::vector<unsigned int> &)")

// ---- debug dumps ------------------------------------------------------------------------------

void DravelUtils::write_debug_info_for_param_update(const ECScan& scan, unsigned int scindx, unsigned int iter,
                                                    unsigned int level, float fwhm,
                                                    const PELVAR::volume<float>& derivs,
                                                    const PELVAR::volume<float>& mask,
                                                    const PELVAR::volume<float>& mios,
                                                    const PELVAR::volume<float>& pios,
                                                    const PELVAR::volume<float>& jac,
                                                    std::shared_ptr<const PELVAR::volume<float>> susc,
                                                    std::shared_ptr<const PELVAR::volume<float>> bias,
                                                    const PELVAR::volume<float>& pred,
                                                    const PELVAR::volume<float>& dima,
                                                    const PELVAR::volume<float>& sims,
                                                    const PELVAR::volume<float>& pmask, const NEWMAT::Matrix& XtX,
                                                    const NEWMAT::ColumnVector& Xty,
                                                    const NEWMAT::ColumnVector& update) try
{
  (void)fwhm; (void)susc; (void)bias;
  const std::string pre = scan.IsSliceToVol() ? "DRAVEL_DEBUG_S2V" : "DRAVEL_DEBUG";
  if (level > 0) {
    PELVAR::write_volume(dima * mask, debug_name(pre, "masked_dima", iter, scindx));
    PELVAR::write_volume(pred - sims, debug_name(pre, "reverse_dima", iter, scindx));
  }
  if (level > 1) {
    PELVAR::write_volume(mask, debug_name(pre, "mask", iter, scindx));
    PELVAR::write_volume(pios, debug_name(pre, "pios", iter, scindx));
    PELVAR::write_volume(pred, debug_name(pre, "pred", iter, scindx));
    PELVAR::write_volume(dima, debug_name(pre, "dima", iter, scindx));
    PELVAR::write_volume(jac, debug_name(pre, "jac", iter, scindx));
    PELVAR::write_volume(scan.GetIma(), debug_name(pre, "orig", iter, scindx));
  }
  if (level > 2) {
    PELVAR::write_volume(mios, debug_name(pre, "mios", iter, scindx));
    PELVAR::write_volume(pmask, debug_name(pre, "pmask", iter, scindx));
    PELVAR::write_volume(derivs, debug_name(pre, "derivs", iter, scindx));
    ORVIK::write_ascii_matrix(debug_name(pre, "XtX", iter, scindx, ".txt"), XtX);
    ORVIK::write_ascii_matrix(debug_name(pre, "Xty", iter, scindx, ".txt"), Xty);
    ORVIK::write_ascii_matrix(debug_name(pre, "update", iter, scindx, ".txt"), update);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::write_debug_info_for_param_update(const DRAVEL::ECScan &, unsigned int, unsigned int, unsigned int, float, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const NEWMAT::Matrix &, const NEWMAT::ColumnVector &, const NEWMAT::ColumnVector &)")

void DravelUtils::write_debug_info_updated_mss(const ECScan& scan, unsigned int scindx, ParametersType whichp,
                                               const std::vector<unsigned int>& debug_indx, unsigned int iter,
                                               unsigned int level, const PELVAR::volume<float>& pred,
                                               const PELVAR::volume<float>& mask, const PELVAR::volume<float>& dima,
                                               const PELVAR::volume<float>& pios,
                                               std::shared_ptr<const PELVAR::volume<float>> susc) try
{
  if (!in_list(scindx, debug_indx) || level < 2) return;
  const std::string pre = (whichp == ParametersType::LongEC) ? "DRAVEL_DEBUG_LONG_EC"
                          : scan.IsSliceToVol()              ? "DRAVEL_DEBUG_S2V"
                                                             : "DRAVEL_DEBUG";
  PELVAR::write_volume(dima * mask, debug_name(pre, "new_masked_dima", iter, scindx));
  PELVAR::write_volume(pred - scan.GetUnwarpedIma(susc), debug_name(pre, "new_reverse_dima", iter, scindx));
  PELVAR::write_volume(mask, debug_name(pre, "new_mask", iter, scindx));
  PELVAR::write_volume(pios, debug_name(pre, "new_pios", iter, scindx));
  PELVAR::write_volume(dima, debug_name(pre, "new_dima", iter, scindx));
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::write_debug_info_updated_mss(const DRAVEL::ECScan &, unsigned int, DRAVEL::ParametersType, const std::vector<unsigned int> &, unsigned int, unsigned int, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>)")

void DravelUtils::write_debug_info_long_ec_calculate_matrices(const ECScan& scan, unsigned int scindx,
                                                              const std::vector<unsigned int>& debug_indx,
                                                              unsigned int iter, unsigned int level,
                                                              const PELVAR::volume<float>& derivs,
                                                              const PELVAR::volume<float>& mask,
                                                              const PELVAR::volume<float>& mios,
                                                              const PELVAR::volume<float>& pios,
                                                              const PELVAR::volume<float>& pred,
                                                              const PELVAR::volume<float>& dima,
                                                              const PELVAR::volume<float>& sims,
                                                              const PELVAR::volume<float>& pmask, const arma::mat& XtX,
                                                              const arma::colvec& Xty) try
{
  if (!in_list(scindx, debug_indx)) return;
  const std::string pre = "DRAVEL_DEBUG_LONG_EC";
  if (level > 0) {
    PELVAR::write_volume(dima * mask, debug_name(pre, "masked_dima", iter, scindx));
    PELVAR::write_volume(pred - sims, debug_name(pre, "reverse_dima", iter, scindx));
  }
  if (level > 1) {
    PELVAR::write_volume(mask, debug_name(pre, "mask", iter, scindx));
    PELVAR::write_volume(pios, debug_name(pre, "pios", iter, scindx));
    PELVAR::write_volume(pred, debug_name(pre, "pred", iter, scindx));
    PELVAR::write_volume(dima, debug_name(pre, "dima", iter, scindx));
    PELVAR::write_volume(scan.GetIma(), debug_name(pre, "orig", iter, scindx));
  }
  if (level > 2) {
    PELVAR::write_volume(mios, debug_name(pre, "mios", iter, scindx));
    PELVAR::write_volume(pmask, debug_name(pre, "pmask", iter, scindx));
    PELVAR::write_volume(derivs, debug_name(pre, "derivs", iter, scindx));
    ORVIK::write_ascii_matrix(debug_name(pre, "XtX", iter, scindx), NEWMAT::Matrix(XtX));
    ORVIK::write_ascii_matrix(debug_name(pre, "Xty", iter, scindx), NEWMAT::Matrix(arma::mat(Xty)));
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::write_debug_info_long_ec_calculate_matrices(const DRAVEL::ECScan &, unsigned int, const std::vector<unsigned int> &, unsigned int, unsigned int, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const arma::mat &, const arma::colvec &)")

// ---- direct derivatives, direct transform, plausibility ---------------------------------------

PELVAR::volume<float> DravelUtils::get_direct_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                                const ECScan& scan,
                                                                                std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                                ParametersType whichp) try
{
  Vol mask(pred.xsize(), pred.ysize(), pred.zsize());
  Vol jac(pred.xsize(), pred.ysize(), pred.zsize());
  const Vol base = transform_model_to_scan_space(pred, scan, susc, true, mask, &jac, nullptr);
  const unsigned int n = scan.NDerivs(whichp);
  Vol derivs(base.xsize(), base.ysize(), base.zsize(), static_cast<int64_t>(n));
  ECScan sc(scan);
  for (unsigned int i = 0; i < n; i++) {
    const double p = sc.GetDerivParam(i, whichp, false);
    const double h = sc.GetDerivScale(i, whichp, false);
    sc.SetDerivParam(i, p + h, whichp, false);
    const Vol moved = transform_model_to_scan_space(pred, sc, susc, true, mask, &jac, nullptr);
    derivs[static_cast<int64_t>(i)] = (moved - base) / static_cast<float>(h);
    sc.SetDerivParam(i, p, whichp, false);
  }
  return derivs;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::get_direct_partial_derivatives_in_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, DRAVEL::ParametersType)")

PELVAR::volume<float> DravelUtils::DirectTransformScanToModelSpace(const ECScan& scan,
                                                                   std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                   PELVAR::volume<float> omask) try
{
  (void)susc; (void)omask;
  const Vol& ima = scan.GetIma();
  const Vol d = FieldUtils::Voxel2MMDisplacements(FieldUtils::Hz2VoxelDisplacements(scan.ECField(), scan.GetAcqPara()));
  Vol unwarped = zeros_like(ima);
  PELVAR::volume<char> valid(ima.xsize(), ima.ysize(), ima.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(ima, valid);
  valid = static_cast<char>(1);
  const NEWMAT::Matrix I = identity4();
  PELVAR::apply_warp(ima, I, d, I, I, unwarped, valid, Utilities::NoOfThreads(0));
  Vol result = zeros_like(ima);
  PELVAR::affine_transform(unwarped, scan.InverseMovementMatrix(), result, valid, Utilities::NoOfThreads(0));
  return result;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::DirectTransformScanToModelSpace(const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float>)")

bool DravelUtils::UpdateMakesSense(const ECScan& scan, const NEWMAT::ColumnVector& update) try
{
  const double maxtr = 5.0;
  const double maxpetr = 10.0;
  const double maxrot = 0.08726666666666667;
  const double maxfirst = 0.27;
  const double maxsecond = 0.01;
  const int m = static_cast<int>(scan.GetMovementModelOrder()) + 1;
  const NEWMAT::ColumnVector pe = scan.GetAcqPara().PhaseEncodeVector();
  // Elements [first, last) numbered from 0; a NaN is never within its limit.
  auto within = [&update](int first, int last, double limit) {
    for (int e = first; e < last; e++)
      if (!(std::fabs(update(e + 1)) <= limit)) return false;
    return true;
  };
  const double trx = (pe(1) != 0.0) ? maxpetr : maxtr;
  const double try_ = (pe(1) == 0.0 && pe(3) == 0.0) ? maxpetr : maxtr;
  const double trz = (pe(1) == 0.0 && pe(3) != 0.0) ? maxpetr : maxtr;
  if (!within(0, m, trx) || !within(m, 2 * m, try_) || !within(2 * m, 3 * m, trz)) return false;
  if (!within(3 * m, 6 * m, maxrot)) return false;
  const ECModelType model = scan.Model();
  const bool first = model == ECModelType::Linear || model == ECModelType::Quadratic || model == ECModelType::Cubic;
  const bool second = model == ECModelType::Quadratic || model == ECModelType::Cubic;
  if (first && !within(6 * m, 6 * m + 3, maxfirst)) return false;
  if (second && !within(6 * m + 3, 6 * m + 9, maxsecond)) return false;
  return true;
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::UpdateMakesSense(const DRAVEL::ECScan &, const NEWMAT::ColumnVector &)")

} // namespace DRAVEL
