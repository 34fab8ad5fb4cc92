// Interpolation kernel handle: copies share one stored kernel; every stored kernel
// is listed once in a process-wide registry so identical kernels can be reused.
#ifndef orvik_kernel_h
#define orvik_kernel_h

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ORVIK {

class kernelstorage
{
public:
  std::vector<float> kernelx, kernely, kernelz;
  int widthx = 0, widthy = 0, widthz = 0;
};

class kernel
{
public:
  kernel() = default;
  kernel(const kernel&) = default;
  // Shares the source's storage; the registry is not touched.
  kernel& operator=(const kernel& k) { storedkernel = k.storedkernel; return *this; }
  const kernelstorage* storage() const { return storedkernel.get(); }
  static std::set<kernelstorage*> existingkernels;

private:
  std::shared_ptr<kernelstorage> storedkernel;
};

inline std::set<kernelstorage*> kernel::existingkernels;

} // namespace ORVIK

#endif
