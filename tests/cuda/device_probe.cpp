// Compiled by hipcc alone (the real-HIP check, never run): every device functor but
// the normal draws is passed by value into a kernel and applied there, as the device
// algorithms do. With DEVICE_PROBE_HOST_CALL it holds a kernel that calls a host
// function, which the device compiler must refuse.
#include "cuda/DravelFunctors.h"

namespace {

using namespace DRAVEL;

__global__ void apply_functors(unsigned int n, const float* a, const float* b, float* fout, double* dout,
                               unsigned int* uout, MulByScalar<float> mul, MulAndAdd<float> mad, Binarise<float> bin,
                               Product<float, double> prod, MaskedSquare<float, double> msq, Sum<float, double> sum,
                               Sum<unsigned int, unsigned int> usum, SumSquare<float, double> ssq,
                               Max<float, double> mx, MaxAbs<float, double> mxa, MaxAbs<double, double> mxad)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= n) return;
  fout[3 * id] = mul(a[id]);
  fout[3 * id + 1] = mad(a[id], b[id]);
  fout[3 * id + 2] = bin(a[id]);
  dout[7 * id] = prod(a[id], b[id]);
  dout[7 * id + 1] = msq(a[id], b[id]);
  dout[7 * id + 2] = sum(1.0, a[id]);
  dout[7 * id + 3] = ssq(1.0, a[id]);
  dout[7 * id + 4] = mx(1.0, a[id]);
  dout[7 * id + 5] = mxa(1.0, a[id]);
  dout[7 * id + 6] = mxad(1.0, double(b[id]));
  uout[id] = usum(id, 1u);
}

#ifdef DEVICE_PROBE_HOST_CALL
int host_only(int v) { return v + 1; }

__global__ void calls_host(int* x) { x[threadIdx.x] = host_only(x[threadIdx.x]); }
#endif

} // namespace

void device_probe(unsigned int n, const float* a, const float* b, float* fout, double* dout, unsigned int* uout)
{
  const unsigned int tpb = 128;
  const unsigned int nblocks = n / tpb + (n % tpb ? 1 : 0);
  hipLaunchKernelGGL(apply_functors, dim3(nblocks), dim3(tpb), 0, 0, n, a, b, fout, dout, uout,
                     MulByScalar<float>(2.0f), MulAndAdd<float>(0.5f), Binarise<float>(0.0f, 1.0f),
                     Product<float, double>(), MaskedSquare<float, double>(), Sum<float, double>(),
                     Sum<unsigned int, unsigned int>(), SumSquare<float, double>(), Max<float, double>(),
                     MaxAbs<float, double>(), MaxAbs<double, double>());
#ifdef DEVICE_PROBE_HOST_CALL
  hipLaunchKernelGGL(calls_host, dim3(1), dim3(32), 0, 0, reinterpret_cast<int*>(uout));
#endif
}
