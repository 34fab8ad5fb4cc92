// Readers of the acquisition-parameter table and of field-estimation results.
#ifndef sarnet_sarnet_file_io_h
#define sarnet_sarnet_file_io_h

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "lintaro/lintaro.h"
#include "pelvar/volume.h"
#include "sarnet/movpar.h"
#include "sarnet/splinefield.h"

namespace SARNET {

class SarnetFileIOException : public std::exception
{
public:
  explicit SarnetFileIOException(const std::string& msg) : m_msg(std::string("SarnetFileIO::") + msg) {}
  virtual ~SarnetFileIOException() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

// The acquisition-parameter table: one entry per row (or per column when the
// table has four rows but not four columns), the phase-encode vector (x, y, z)
// and the total readout time in seconds. Entries are numbered from 1.
class SarnetDatafileReader
{
public:
  explicit SarnetDatafileReader(const std::string& fname);
  unsigned int N() const
  {
    if (!_valid) throw SarnetFileIOException("SarnetDatafileReader::N: Invalid SarnetDatafileReader");
    return static_cast<unsigned int>(_pv.Ncols());
  }
  NEWMAT::ColumnVector PhaseEncodeVector(unsigned int i) const
  {
    if (i < 1 || i > N()) throw SarnetFileIOException("SarnetDatafileReader::PhaseEncodeVector: Invalid index");
    NEWMAT::ColumnVector v(3);
    for (int r = 1; r <= 3; r++) v(r) = _pv(r, static_cast<int>(i));
    return v;
  }
  double ReadOutTime(unsigned int i) const
  {
    if (i < 1 || i > N()) throw SarnetFileIOException("SarnetDatafileReader::ReadOutTime: Invalid index");
    return _rt(static_cast<int>(i));
  }
  ~SarnetDatafileReader() {}
private:
  NEWMAT::Matrix _pv;
  NEWMAT::ColumnVector _rt;
  bool _valid = false;
};

// A field-estimation result, given by its base name (files base + "_fieldcoef.nii.gz"
// and base + "_movpar.txt"), or a field map in Hz given by its image file name.
// The file formats are described in the README.
class SarnetFileReader
{
public:
  explicit SarnetFileReader(const std::string& name);
  // The field in Hz on the grid it was estimated on.
  PELVAR::volume<float> FieldAsVolume() const
  {
    ensure_volume();
    return PELVAR::volume<float>(*_vol, PELVAR::fullcopy);
  }
  // The field moved by the rigid-body matrix m (mm to mm, 4x4): the result at mm
  // position x of the grid is the field at m^-1 x, positions clamped to the grid.
  PELVAR::volume<float> FieldAsVolume(const NEWMAT::Matrix& m) const;
  // The movement parameters of volume i, counted from 1.
  NEWMAT::ColumnVector MovePar(unsigned int i) const
  {
    if (i < 1 || i > _mp.size()) throw SarnetFileIOException("SarnetFileReader::MovePar: Index i out of bound");
    return _mp[i - 1];
  }
  // The x, y and z sizes of the grid the field is held on.
  std::array<unsigned int, 3> FieldGridSize() const { return _isz; }
  ~SarnetFileReader()
  {
    _vol.reset();
    _spf.reset();
    _mats.clear();
    _mp.clear();
  }
private:
  void ensure_volume() const;

  std::vector<NEWMAT::ColumnVector> _mp;   // movement parameters, one per volume
  std::vector<NEWMAT::Matrix> _mats;       // their rigid-body matrices in the field's geometry
  std::shared_ptr<const CubicSplineField> _spf;
  mutable std::shared_ptr<PELVAR::volume<float>> _vol;  // for a field map, set on reading
  PELVAR::volume<float> _coefvol;  // the coefficients with the header of their file
  std::array<unsigned int, 3> _isz{{0, 0, 0}};
  std::array<double, 3> _vxs{{1, 1, 1}};
};

} // namespace SARNET

#endif
