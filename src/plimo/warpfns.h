// Resampling of a 3D image into the grid of another through affine matrices and
// displacement fields, with optional partial derivatives and validity mask.
// Matrices are 4x4 in millimetres: an affine maps the input's space to the
// output's, and the output is sampled through its inverse.
#ifndef plimo_warpfns_h
#define plimo_warpfns_h

#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"
#include "utils/threads.h"

namespace PELVAR {

class PlimoException : public std::exception
{
public:
  explicit PlimoException(const std::string& msg) : m_msg(std::string("plimo::") + msg) {}
  virtual ~PlimoException() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

// The engine. Samples f for the listed slices of out (every slice when the list is
// empty) at S(f)^-1 M^-1 (A^-1 TT^-1 S(out) o + field), the field d displacing axis
// defdir[n] by its volume n; derivatives along derivdir go to the volumes of deriv.
template <class T>
void raw_general_transform(const volume<T>& f, const NEWMAT::Matrix& A, const volume<T>& d,
                           const std::vector<int>& defdir, const std::vector<int>& derivdir,
                           std::vector<unsigned int> slices, const NEWMAT::Matrix* TT, const NEWMAT::Matrix* M,
                           volume<T>& out, volume<T>& deriv, volume<char>* valid, Utilities::NoOfThreads nthr,
                           const typename volume<T>::extrapparams& infext,
                           const typename volume<T>::extrapparams& indext);

// Every slice, no TT or M, the mask always written, default extrapolation.
template <class T>
void raw_general_transform(const volume<T>& vin, const NEWMAT::Matrix& A, const volume<T>& d,
                           const std::vector<int>& defdir, const std::vector<int>& derivdir, volume<T>& vout,
                           volume<T>& deriv, volume<char>& invol, Utilities::NoOfThreads nthreads);

template <class T>
void affine_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, volume<T>& vout, volume<char>& inside_volume,
                      Utilities::NoOfThreads nthreads);
// The same without a validity mask.
template <class T>
void affine_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, volume<T>& vout, Utilities::NoOfThreads nthreads);
template <class T>
void affine_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, const std::vector<unsigned int>& slices,
                      volume<T>& vout, volume<char>& inside_volume, Utilities::NoOfThreads nthreads);
template <class T>
void general_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, const volume<T>& df, volume<T>& vout,
                       volume<char>& invol, Utilities::NoOfThreads nthreads);
template <class T>
void general_transform_3partial(const volume<T>& vin, const NEWMAT::Matrix& aff, const volume<T>& df,
                                volume<T>& vout, volume<T>& deriv, volume<char>& invol,
                                Utilities::NoOfThreads nthreads);
template <class T>
void apply_warp(const volume<T>& vin, const NEWMAT::Matrix& A, const volume<T>& d, const NEWMAT::Matrix& TT,
                const NEWMAT::Matrix& M, const std::vector<unsigned int>& slices, volume<T>& vout,
                volume<char>& mask, Utilities::NoOfThreads nthreads);
template <class T>
void apply_warp(const volume<T>& vin, const NEWMAT::Matrix& A, const volume<T>& d, const NEWMAT::Matrix& TT,
                const NEWMAT::Matrix& M, volume<T>& vout, volume<char>& mask, Utilities::NoOfThreads nthreads);
// dfout = the displacement of aff^-1 on vin's grid, in mm, plus the field dfin.
template <class T>
void get_displacement_fields(const volume<T>& vin, const NEWMAT::Matrix& aff, const volume<T>& dfin,
                             volume<T>& dfout);

} // namespace PELVAR

namespace RGT_UTILS {

// (true, "All good!") or (false, the message of the first failed check).
template <class T>
std::tuple<bool, std::string> validate_input(const NEWMAT::Matrix& A, const NEWMAT::Matrix* TT,
                                             const NEWMAT::Matrix* M, const PELVAR::volume<T>& d,
                                             const std::vector<int>& defdir, const std::vector<int>& derivdir,
                                             const std::vector<unsigned int>& slices, const PELVAR::volume<T>& out,
                                             const PELVAR::volume<T>& deriv, const PELVAR::volume<char>* valid);

template <class T>
std::pair<typename PELVAR::volume<T>::extrapparams, typename PELVAR::volume<T>::extrapparams>
calculate_extrapolation(const PELVAR::volume<T>& f, const PELVAR::volume<T>& d,
                        const typename PELVAR::volume<T>::extrapparams& infext,
                        const typename PELVAR::volume<T>::extrapparams& indext);

// Output voxel coordinates to the field's grid (or to output voxels moved by TT^-1
// without a field), and whether that map differs from the identity.
template <class T>
std::tuple<NEWMAT::Matrix, bool> make_iT(const PELVAR::volume<T>& d, const PELVAR::volume<T>& out,
                                         const NEWMAT::Matrix* TT);

// n + 1 non-decreasing row boundaries from 0 to nrows.
std::vector<unsigned int> rows_per_thread(unsigned int nrows, unsigned int nthr);

template <class T>
void affine_no_derivs(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                      const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A,
                      const typename PELVAR::volume<T>::extrapparams& fext, PELVAR::volume<T>& out,
                      PELVAR::volume<char>* valid);
template <class T>
void affine_with_derivs(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                        const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A,
                        const std::vector<int>& derivdir, const typename PELVAR::volume<T>::extrapparams& fext,
                        PELVAR::volume<T>& out, PELVAR::volume<T>& deriv, PELVAR::volume<char>* valid);
template <class T>
void displacements_no_iT(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                         const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A,
                         const PELVAR::volume<T>& d, const std::vector<int>& defdir, const NEWMAT::Matrix& M,
                         const std::vector<int>& derivdir, const typename PELVAR::volume<T>::extrapparams& fext,
                         const typename PELVAR::volume<T>::extrapparams& dext, PELVAR::volume<T>& out,
                         PELVAR::volume<T>& deriv, PELVAR::volume<char>* valid);
template <class T>
void displacements_with_iT(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                           const std::vector<unsigned int>& slices, const NEWMAT::Matrix& iT,
                           const NEWMAT::Matrix& A, const PELVAR::volume<T>& d, const std::vector<int>& defdir,
                           const NEWMAT::Matrix& M, const std::vector<int>& derivdir,
                           const typename PELVAR::volume<T>::extrapparams& fext,
                           const typename PELVAR::volume<T>::extrapparams& dext, PELVAR::volume<T>& out,
                           PELVAR::volume<T>& deriv, PELVAR::volume<char>* valid);

template <class T>
void set_sqform(const PELVAR::volume<T>& f, const PELVAR::volume<T>& d, const std::vector<int>& defdir,
                NEWMAT::Matrix iA, const NEWMAT::Matrix* TT, const NEWMAT::Matrix* M, PELVAR::volume<T>& out,
                PELVAR::volume<T>& deriv);

} // namespace RGT_UTILS

#endif
