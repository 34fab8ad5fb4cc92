/*
 * Builds the Hessian of a quadratic energy on a periodic 3D grid as a sparse matrix. The energy is
 * a weighted sum of squared difference operators, so each operator is written as a short list of
 * taps and the products of its tap pairs are summed by offset into one stencil. That stencil is
 * then laid down once per voxel, wrapped at the edges, sorted and merged into compressed columns
 * for the SpMat constructor.
 */
#include "orvik/BendingEnergy.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace ORVIK {

namespace {

using Offset = std::array<int, 3>;
struct Tap { Offset o; double s; };

} // namespace

SpMat<float> Sparse3DBendingEnergyHessian(const std::vector<unsigned int>& isz, const std::vector<double>& vxs,
                                          BoundaryCondition bc)
{
  if (isz.size() != 3 || vxs.size() != 3)
    throw std::invalid_argument("Sparse3DBendingEnergyHessian: grid and voxel sizes need three values each");
  if (bc != PERIODIC) throw std::invalid_argument("Sparse3DBendingEnergyHessian: only periodic boundaries are available");
  for (unsigned int d = 0; d < 3; d++) {
    if (isz[d] == 0) throw std::invalid_argument("Sparse3DBendingEnergyHessian: empty grid");
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
    if (!(vxs[d] > 0.0)) throw std::invalid_argument("Sparse3DBendingEnergyHessian: voxel sizes must be positive");
  }
  const double vol = vxs[0] * vxs[1] * vxs[2];
  // The six difference operators and the weight of their squares.
  std::vector<std::pair<std::vector<Tap>, double>> ops;
  for (unsigned int d = 0; d < 3; d++) {
    Offset m{0, 0, 0}, p{0, 0, 0};
    m[d] = -1;
    p[d] = 1;
    const double s = 1.0 / (vxs[d] * vxs[d]);
    ops.push_back({{{m, s}, {{0, 0, 0}, -2.0 * s}, {p, s}}, 1.0});
  }
  for (unsigned int a = 0; a < 3; a++)
    for (unsigned int b = a + 1; b < 3; b++) {
      // Each tap is a product of two central differences, (1/2a)(1/2b), signed by i * j.
      const double s = 1.0 / (4.0 * vxs[a] * vxs[b]);
      std::vector<Tap> t;
      for (int i : {-1, 1})
        for (int j : {-1, 1}) {
          Offset o{0, 0, 0};
          o[a] = i;
          o[b] = j;
          t.push_back({o, i * j * s});
        }
      ops.push_back({t, 2.0});
    }
  // H(p, p + o) is the same for every voxel p on a periodic grid.
  std::map<Offset, double> K;
  // The Hessian of w * (Df)^2 is 2w times D transposed times D, hence the pairs of taps. With 1 mm
  // voxels the zero offset collects 2 * (1 + 4 + 1) = 12 per axis and 1 per mixed pair, 39 in all.
  for (const auto& op : ops)
    for (const Tap& ta : op.first)
      for (const Tap& tb : op.first) {
        const Offset o{tb.o[0] - ta.o[0], tb.o[1] - ta.o[1], tb.o[2] - ta.o[2]};
        K[o] += 2.0 * vol * op.second * ta.s * tb.s;
      }
  const unsigned int nx = isz[0], ny = isz[1], nz = isz[2];
  const size_t nvox = static_cast<size_t>(nx) * ny * nz;
  // jcp starts with a 0 and gains one end position per voxel, which gives the nvox + 1 entries a
  // compressed-column matrix needs.
  std::vector<unsigned int> irp, jcp(1, 0);
  std::vector<double> sp;
  std::vector<std::pair<unsigned int, double>> col;
  // The remainder of a negative number is negative in C++, hence the second step: -2 on an axis of
  // 5 gives -2, then 3.
  auto wrap = [](int v, unsigned int n) { return static_cast<unsigned int>(((v % static_cast<int>(n)) + static_cast<int>(n)) % static_cast<int>(n)); };
  for (unsigned int z = 0; z < nz; z++)
    for (unsigned int y = 0; y < ny; y++)
      for (unsigned int x = 0; x < nx; x++) {
        col.clear();
        for (const auto& k : K) {
          const unsigned int r = wrap(static_cast<int>(x) + k.first[0], nx) +
                                 nx * (wrap(static_cast<int>(y) + k.first[1], ny) + ny * wrap(static_cast<int>(z) + k.first[2], nz));
          col.emplace_back(r, k.second);
        }
        // The SpMat constructor rejects rows that are not strictly ascending, and sorting also
        // brings equal rows together for the merge.
        std::sort(col.begin(), col.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Offsets that wrap onto one voxel of a short axis add up.
        for (size_t i = 0; i < col.size(); i++) {
          // The size test is true only once this column has an entry; without it the first row
          // could merge into the last entry of the previous column.
          if (!irp.empty() && sp.size() > jcp.back() && irp.back() == col[i].first) sp.back() += col[i].second;
          else { irp.push_back(col[i].first); sp.push_back(col[i].second); }
        }
        jcp.push_back(static_cast<unsigned int>(irp.size()));
      }
  return SpMat<float>(static_cast<unsigned int>(nvox), static_cast<unsigned int>(nvox), irp.data(), jcp.data(),
                      sp.data(), Utilities::NoOfThreads(1));
}

} // namespace ORVIK
