// The image file check, the header reader and the voxel reader on arbitrary bytes:
// a file either passes the check and is read, or is refused with an exception.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_util.h"
#include "hexlo/NiftiFileCheck.h"
#include "pelvar/pelvar.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_util::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // The library tells compressed files by their name.
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string name = fuzz_util::write_input(data, size, gz ? ".nii.gz" : ".nii");
  try {
    NiftiIO::checkImageFile(name);
  } catch (const std::exception&) {
  }
  try {
    PELVAR::volume<float> h;
    PELVAR::read_volume_hdr_only(h, name);
  } catch (const std::exception&) {
  }
  try {
    PELVAR::volume<float> v;
    PELVAR::read_volume4D(v, name);
  } catch (const std::exception&) {
  }
  return 0;
}
