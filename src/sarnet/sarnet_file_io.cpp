/*
 * Loads acquisition tables and field results into checked members, then evaluates the field on
 * request. A result takes one of two forms: a coefficient file fills the spline, the movement
 * parameters and their matrices, and leaves the voxel volume empty until ensure_volume builds it,
 * while a plain field map sets the volume at once and has no spline. Later methods tell the two
 * apart by which pointer is set. The evaluation code does not repeat the size and finiteness
 * checks made in the constructors.
 */
#include "sarnet/sarnet_file_io.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "hexlo/NiftiFileCheck.h"
#include "orvik/asciimatrix.h"
#include "pelvar/pelvar.h"

namespace SARNET {

SarnetDatafileReader::SarnetDatafileReader(const std::string& fname)
{
  NEWMAT::Matrix A = ORVIK::read_ascii_matrix(fname);
  // A 4 x 4 table passes this test and is read by rows, while a 4 x 7 table is turned into 7 x 4.
  if (A.Ncols() != 4) {
    if (A.Nrows() != 4) throw SarnetFileIOException("SarnetDatafileReader:: error reading file " + fname);
    A = NEWMAT::Matrix(A.t());
  }
  const int n = A.Nrows();
  _pv.ReSize(3, n);
  _rt.ReSize(n);
  for (int r = 1; r <= n; r++) {
    double ss = 0.0;
    for (int k = 1; k <= 3; k++) {
      // The vector is stored as read and not rescaled, so one of length 0.995 passes the length
      // test and keeps that length.
      _pv(k, r) = A(r, k);
      ss += A(r, k) * A(r, k);
    }
    // The negated test also refuses a NaN component.
    if (!(std::fabs(1.0 - std::sqrt(ss)) <= 0.01))
      throw SarnetFileIOException("SarnetDatafileReader:: phase-encode vectors must be unity length");
    if (!(A(r, 4) > 0.0)) throw SarnetFileIOException("SarnetDatafileReader:: readout times must be positive");
    _rt(r) = A(r, 4);
  }
  // Set only once every row has passed; N() tests it, and both accessors go through N().
  _valid = true;
}

namespace {

// Present at all (opening it to find out would block on a FIFO); whether it can be
// read is the image reader's test.
bool file_exists(const std::string& name)
{
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// Stops at the first NaN or infinity, and is true for a volume without elements.
bool all_finite(const PELVAR::volume<float>& v)
{
  for (const float* p = v.fbegin(); p != v.fend(); ++p)
    if (!std::isfinite(*p)) return false;
  return true;
}

} // namespace

// Which form is read depends only on whether the coefficient file exists: if it does but cannot be
// read, the constructor throws and does not fall back to a field map. The grid counts and voxel
// sizes are worked out first, because the spline and the movement matrices are both built from
// them.
SarnetFileReader::SarnetFileReader(const std::string& name)
{
  const std::string coefname = name + "_fieldcoef.nii.gz";
  const std::string movname = name + "_movpar.txt";
  if (!file_exists(coefname)) {
    // Not a field-estimation result: a field map in Hz.
    auto fmap = std::make_shared<PELVAR::volume<float>>();
    try {
      PELVAR::read_volume(*fmap, name);
    } catch (const std::exception& e) {
      throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: found neither " + coefname +
                                  " nor a field image " + name + ": " + e.what());
    }
    if (fmap->size5() > 1 || fmap->size6() > 1 || fmap->size7() > 1)
      throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: field image " + name + " has more than four dimensions");
    if (!all_finite(*fmap))
      throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: field image " + name + " holds values that are not finite");
    _vol = fmap;
    _isz = {{static_cast<unsigned int>(fmap->xsize()), static_cast<unsigned int>(fmap->ysize()),
             static_cast<unsigned int>(fmap->zsize())}};
    _vxs = {{fmap->xdim(), fmap->ydim(), fmap->zdim()}};
    return;
  }

  try {
    PELVAR::read_volume(_coefvol, coefname);
  } catch (const std::exception& e) {
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: error reading " + coefname + ": " + e.what());
  }
  // The sform holds the field grid's voxel-to-mm matrix, so its column lengths are
  // the field's voxel sizes; the coefficient spacing in mm is the file's voxel size.
  if (_coefvol.sform_code() <= 0)
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: " + coefname + " has no sform");
  const NEWMAT::Matrix S = _coefvol.sform_mat();
  const std::array<unsigned int, 3> csz{{static_cast<unsigned int>(_coefvol.xsize()),
                                         static_cast<unsigned int>(_coefvol.ysize()),
                                         static_cast<unsigned int>(_coefvol.zsize())}};
  const double ksp_mm[3] = {_coefvol.xdim(), _coefvol.ydim(), _coefvol.zdim()};
  for (int d = 0; d < 3; d++) {
    // The length of a column has no sign, so flipped or rotated axes still give a positive size:
    // the column (0, -2, 0) gives 2 mm.
    const double v = std::sqrt(S(1, d + 1) * S(1, d + 1) + S(2, d + 1) * S(2, d + 1) + S(3, d + 1) * S(3, d + 1));
    // A count below three has to stop here, because csz[d] - 3 is unsigned and would wrap round.
    if (!(v > 0.0) || !std::isfinite(v) || csz[d] < 3)
      throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: invalid coefficient grid in " + coefname);
    _vxs[d] = v;
    if (csz[d] == 3) {
      _isz[d] = 1;
    } else {
      // This is CubicSplineField::KnotSpacing solved for the voxel count. 13 coefficients 8 mm
      // apart over 2 mm voxels give 10 * 4 + 1 = 41 voxels. The lower limit makes the rounded
      // count at least 2, as four or more coefficients require, and also refuses NaN; the upper
      // one keeps the conversion to unsigned in range.
      const double n = (csz[d] - 3) * (ksp_mm[d] / v) + 1.0;
      if (!(n >= 1.5) || n > 1.0e6)
        throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: invalid knot spacing in " + coefname);
      // The quotient of two header sizes may fall just short of a whole number, and truncating it
      // would lose a voxel.
      _isz[d] = static_cast<unsigned int>(std::lround(n));
    }
  }
  // The field is held on this grid: it may be no larger than an image.
  if (static_cast<double>(_isz[0]) * _isz[1] * _isz[2] > static_cast<double>(NiftiIO::maxImageElements))
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: invalid knot spacing in " + coefname);
  if (_coefvol.tsize() != 1 || _coefvol.size5() > 1 || _coefvol.size6() > 1 || _coefvol.size7() > 1)
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: " + coefname + " must hold one volume");
  if (!all_finite(_coefvol))
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: " + coefname + " holds coefficients that are not finite");
  // The one-volume test above makes the element count equal the product of csz, which the spline
  // constructor insists on.
  std::vector<float> coefs(_coefvol.fbegin(), _coefvol.fend());
  try {
    _spf = std::make_shared<const CubicSplineField>(_isz, csz, coefs);
  } catch (const std::exception& e) {
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: " + coefname + ": " + e.what());
  }

  NEWMAT::Matrix mp;
  try {
    mp = ORVIK::read_ascii_matrix(movname);
  } catch (const std::exception& e) {
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: error reading " + movname + ": " + e.what());
  }
  if (mp.Ncols() != 6)
    throw SarnetFileIOException("SarnetFileReader::SarnetFileReader: " + movname + " must have six columns");
  const int64_t size[3] = {_isz[0], _isz[1], _isz[2]};
  for (int r = 1; r <= mp.Nrows(); r++) {
    NEWMAT::ColumnVector p(6);
    for (int c = 1; c <= 6; c++) p(c) = mp(r, c);
    _mp.push_back(p);
    // Uses the field's grid and voxel sizes, not those of the coefficients, so the rotation turns
    // about the centre of the field.
    _mats.push_back(MovePar2Matrix(p, size, _vxs.data()));
  }
}

// Builds the voxel volume from the spline on first need and keeps it. _vol is assigned last, so if
// a step throws it stays null and the next call starts again.
void SarnetFileReader::ensure_volume() const
{
  if (_vol) return;
  auto v = std::make_shared<PELVAR::volume<float>>(_isz[0], _isz[1], _isz[2]);
  PELVAR::copybasicproperties(_coefvol, *v);
  // Set after the header copy, so that the field's voxel sizes stand and not the coefficient
  // spacing.
  v->setdims(static_cast<float>(_vxs[0]), static_cast<float>(_vxs[1]), static_cast<float>(_vxs[2]));
  if (_coefvol.isReversedOnRead()) {
    // The file's matrices are those of the field grid, but a reversed read fitted them
    // to the reversed coefficient grid: undo that reversal over the coefficient count
    // and apply it over the field's voxel count instead.
    const NEWMAT::Matrix G = PELVAR::x_reversal(_coefvol.xsize()) * PELVAR::x_reversal(_isz[0]);
    v->set_sform(v->sform_code(), v->sform_mat() * G);
    v->set_qform(v->qform_code(), v->qform_mat() * G);
  }
  const std::vector<float> f = _spf->Values();
  std::copy(f.begin(), f.end(), v->nsfbegin());
  _vol = v;
}

namespace {

// Trilinear value of a 3D volume at voxel position (x, y, z), clamped to the grid.
double clamped_trilinear(const PELVAR::volume<float>& f, double x, double y, double z)
{
  const double p[3] = {x, y, z};
  const int64_t n[3] = {f.xsize(), f.ysize(), f.zsize()};
  int64_t i0[3], i1[3];
  double w[3];
  for (int d = 0; d < 3; d++) {
    double q = p[d];
    // The negated test also sends NaN to 0, so the cast to an integer below is defined.
    if (!(q > 0.0)) q = 0.0;
    if (q > static_cast<double>(n[d] - 1)) q = static_cast<double>(n[d] - 1);
    const double fl = std::floor(q);
    i0[d] = static_cast<int64_t>(fl);
    // At the last voxel there is no upper neighbour; the index stays put and the weight w is 0.
    i1[d] = std::min<int64_t>(i0[d] + 1, n[d] - 1);
    w[d] = q - fl;
  }
  double v = 0.0;
  // The bits of c pick the corner of the cell: c = 5 is the upper x, lower y and upper z
  // neighbour.
  for (int c = 0; c < 8; c++) {
    const int64_t ix = (c & 1) ? i1[0] : i0[0];
    const int64_t iy = (c & 2) ? i1[1] : i0[1];
    const int64_t iz = (c & 4) ? i1[2] : i0[2];
    const double wt = ((c & 1) ? w[0] : 1.0 - w[0]) * ((c & 2) ? w[1] : 1.0 - w[1]) * ((c & 4) ? w[2] : 1.0 - w[2]);
    if (wt != 0.0) v += wt * f.value(ix, iy, iz);
  }
  return v;
}

} // namespace

PELVAR::volume<float> SarnetFileReader::FieldAsVolume(const NEWMAT::Matrix& m) const
{
  if (m.Nrows() != 4 || m.Ncols() != 4)
    throw SarnetFileIOException("SarnetFileReader::FieldAsVolume: the rigid-body matrix must be 4x4");
  NEWMAT::Matrix mi;
  try {
    // Evaluated inside the try block, so that a singular matrix is reported here.
    mi = NEWMAT::Matrix(m.i());
  } catch (const std::exception&) {
    throw SarnetFileIOException("SarnetFileReader::FieldAsVolume: the rigid-body matrix is singular");
  }
  // Needed for a spline field too, because the output takes its size and header from _vol.
  ensure_volume();
  PELVAR::volume<float> out(*_vol, PELVAR::fullcopy);
  const double vx = _vxs[0], vy = _vxs[1], vz = _vxs[2];
  float* o = out.nsfbegin();
  size_t idx = 0;
  for (unsigned int z = 0; z < _isz[2]; z++)
    for (unsigned int y = 0; y < _isz[1]; y++)
      for (unsigned int x = 0; x < _isz[0]; x++) {
        // Millimetres here are voxel index times voxel size, the frame of the movement matrices;
        // the sform plays no part.
        const double px = x * vx, py = y * vy, pz = z * vz;
        double q[3];
        for (int r = 0; r < 3; r++) q[r] = mi(r + 1, 1) * px + mi(r + 1, 2) * py + mi(r + 1, 3) * pz + mi(r + 1, 4);
        const double fx = q[0] / vx, fy = q[1] / vy, fz = q[2] / vz;
        // A spline is evaluated directly at the fractional position, so its sampled values are not
        // interpolated a second time. With a shift of +2 mm along x and 2 mm voxels, output voxel
        // 5 takes the field at 4, and voxel 0 asks for -1, which is clamped to 0.
        o[idx++] = static_cast<float>(_spf ? _spf->Value(fx, fy, fz) : clamped_trilinear(*_vol, fx, fy, fz));
      }
  return out;
}

} // namespace SARNET
