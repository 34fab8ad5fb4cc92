// Small anisotropic scans for the geometry tests of the scan model: 20 x 18 x 12 voxels
// of 2 x 2.5 x 3 mm, four multiband groups of three slices (group g holds slices g,
// g + 4 and g + 8) that can each move on their own, a linear EC field and an affine
// susceptibility field.
#ifndef DRAVEL_TESTS_SCAN_GEOMETRY_FIXTURE_H
#define DRAVEL_TESTS_SCAN_GEOMETRY_FIXTURE_H

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "DravelHelperClasses.h"
#include "ECModels.h"
#include "ECScanClasses.h"
#include "pelvar/pelvar.h"
#include "sarnet/movpar.h"

namespace scan_geometry {

using Vol = PELVAR::volume<float>;
using Susc = std::shared_ptr<const Vol>;
// One group's movement: x, y, z translation (mm), x, y, z rotation (radians).
using Move = std::array<double, 6>;
// Linear EC field: x, y, z gradients (Hz/mm) and offset (Hz).
using EC = std::array<double, 4>;

constexpr int64_t NX = 20, NY = 18, NZ = 12;
constexpr double VX = 2.0, VY = 2.5, VZ = 3.0;
constexpr unsigned int NGRP = 4;
constexpr double T_RO = 0.05;  // readout time (s): 20 Hz displace by one voxel

inline unsigned int GroupOf(int64_t k) { return static_cast<unsigned int>(k % NGRP); }

// f at voxel indices (i, j, k).
inline Vol MakeVol(const std::function<double(double, double, double)>& f)
{
  Vol v(NX, NY, NZ);
  v.setdims(static_cast<float>(VX), static_cast<float>(VY), static_cast<float>(VZ));
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++)
        v(i, j, k) = static_cast<float>(f(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)));
  return v;
}

inline Vol Zeros() { return MakeVol([](double, double, double) { return 0.0; }); }

inline DRAVEL::AcqPara Acq(double x, double y, double z)
{
  NEWMAT::ColumnVector pe(3);
  pe(1) = x; pe(2) = y; pe(3) = z;
  return DRAVEL::AcqPara(pe, T_RO);
}

inline NEWMAT::ColumnVector ToVec(const Move& m)
{
  NEWMAT::ColumnVector p(6);
  for (int i = 0; i < 6; i++) p(i + 1) = m[static_cast<size_t>(i)];
  return p;
}

// Forward movement (model position to scan position, mm) of one group.
inline NEWMAT::Matrix MoveMatrix(const Move& m) { return SARNET::MovePar2Matrix(ToVec(m), Zeros()); }

inline void SetEC(DRAVEL::ECScan& s, const EC& ec)
{
  NEWMAT::ColumnVector e(4);
  for (int i = 0; i < 4; i++) e(i + 1) = ec[static_cast<size_t>(i)];
  s.SetParams(e, DRAVEL::ParametersType::EC);
}

inline DRAVEL::ECScan BareScan(const Vol& ima, const DRAVEL::AcqPara& ap, unsigned int order)
{
  return DRAVEL::ECScan(ima, ap, DRAVEL::DiffPara(0.0), DRAVEL::ScanMovementModel(order),
                        DRAVEL::MultiBandGroups(static_cast<unsigned int>(NZ), 3, 0),
                        std::make_shared<DRAVEL::LinearScanECModel>(true), 0, nullptr, 0.0);
}

// A volume-wise scan (movement order 0) moved by m.
inline DRAVEL::ECScan VolumeScan(const Vol& ima, const DRAVEL::AcqPara& ap, const Move& m, const EC& ec)
{
  DRAVEL::ECScan s = BareScan(ima, ap, 0);
  s.SetParams(ToVec(m), DRAVEL::ParametersType::Movement);
  SetEC(s, ec);
  return s;
}

// A slice-to-volume scan whose group g moves by trace[g]; order 3 fits the four group
// movements exactly.
inline DRAVEL::ECScan SliceScan(const Vol& ima, const DRAVEL::AcqPara& ap, const std::array<Move, NGRP>& trace,
                                const EC& ec)
{
  DRAVEL::ECScan s = BareScan(ima, ap, 3);
  NEWMAT::Matrix mt(static_cast<int>(NGRP), 6);
  for (unsigned int g = 0; g < NGRP; g++)
    for (int p = 0; p < 6; p++) mt(static_cast<int>(g) + 1, p + 1) = trace[g][static_cast<size_t>(p)];
  s.SetS2VMovement(mt);
  SetEC(s, ec);
  return s;
}

// mm position of a voxel position.
inline std::array<double, 3> ToMM(double i, double j, double k) { return {i * VX, j * VY, k * VZ}; }

inline std::array<double, 3> Apply(const NEWMAT::Matrix& M, const std::array<double, 3>& p)
{
  std::array<double, 3> q;
  for (int r = 0; r < 3; r++) q[static_cast<size_t>(r)] = M(r + 1, 1) * p[0] + M(r + 1, 2) * p[1] + M(r + 1, 3) * p[2] + M(r + 1, 4);
  return q;
}

// An affine object in model voxel coordinates.
inline double Object(double i, double j, double k) { return 10.0 + 0.5 * i + 0.25 * j + 4.0 * k; }

// Susceptibility field (Hz) affine in model mm: gradients large enough that moving it
// with the wrong matrix shifts it by a good part of a voxel.
inline Vol AffineSusc()
{
  return MakeVol([](double i, double j, double k) { return 4.0 + 0.3 * i * VX - 0.2 * j * VY + 0.25 * k * VZ; });
}

} // namespace scan_geometry

#endif
