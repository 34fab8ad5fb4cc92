// Uniform random numbers and the inverse of the standard normal distribution.
#ifndef ruvex_ruvex_h
#define ruvex_ruvex_h

namespace RUVEX {

// Writes the next uniform number of the process-wide generator into *a and returns 0.
// The number lies in (1, 2): the open lower end keeps (*a - 1) a probability strictly
// above 0, so it always has a finite normal deviate. Safe to call from several threads
// at once (the generator state is guarded by a lock). A null pointer is refused (-1).
int drand(double* a);

// The standard normal deviate x with P(X <= x) = y. y = 0 gives -infinity, y = 1
// +infinity; y outside [0, 1] or NaN gives NaN.
double ndtri(double y);

} // namespace RUVEX

#endif
