// The image reader refuses malformed files with an error instead of handing them to
// the NIfTI library, and a compressed stream that ends early fails cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../common/nifti_bytes.h"
#include "../common/test_util.h"
#include "pelvar/pelvar.h"

using nifti_bytes::Header;

namespace {

// Each call reads into a new volume, so no state left by an earlier read can shape the message
// handed back.
std::string read_error(const std::string& file, bool header_only)
{
  return test_util::message_of([&] {
    PELVAR::volume<float> v;
    if (header_only) PELVAR::read_volume_hdr_only(v, file);
    else PELVAR::read_volume4D(v, file);
  });
}

// A valid header for 4 x 3 x 2 x 2 = 48 voxels, which is 192 bytes at four bytes each. The cases
// below break one thing at a time from this base.
Header small()
{
  Header h;
  h.dims = {4, 3, 2, 2};
  h.pixdim = {2.0, 2.0, 2.5, 1.0};
  return h;
}

} // namespace

TEST(ImageReadRefusals, MalformedHeadersNeverReachTheLibrary)
{
  const test_util::ScratchDir dir("dravel_imgref_");
  struct Case { const char* what; Header h; int64_t data; const char* fault; };
  std::vector<Case> cases;
  Header h = small();
  h.version = 2;
  h.ndim = 1000;
  cases.push_back({"dim[0] 1000", h, 192, "dim[0] = 1000 is outside 1..7"});
  // Version 2 is still set here; only the dimension count changes before the next copy is stored.
  h.ndim = -5;
  cases.push_back({"dim[0] -5", h, 192, "dim[0] = -5 is outside 1..7"});
  h = small();
  // The product is 35181150961663, far above the limit in the message, so no data bytes are needed
  // to provoke the refusal.
  h.dims = {32767, 32767, 32767};
  cases.push_back({"32767 cubed", h, 0, "more than 2147483647 elements"});
  h = small();
  // One byte less than the 192 the header calls for.
  cases.push_back({"short data", h, 191, "holds fewer bytes than its header claims"});
  for (const Case& c : cases) {
    const std::string name = dir.file(std::string(c.what) + ".nii");
    nifti_bytes::write_file(name, nifti_bytes::image_bytes(c.h, c.data));
    for (bool header_only : {true, false}) {
      const std::string m = read_error(name, header_only);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix without scanning the rest.
      EXPECT_EQ(m.rfind("Failed to read volume " + name + "\nError : " + name + ": ", 0), 0u) << c.what << ": " << m;
      EXPECT_NE(m.find(c.fault), std::string::npos) << c.what << ": " << m;
    }
  }
}

TEST(ImageReadRefusals, CompressedStreamEndingEarlyFailsBeforeItsVoxelsAreUsed)
{
  const test_util::ScratchDir dir("dravel_imgref_");
  const Header h = small();
  std::vector<float> v(48);
  // Varied values compress badly, which keeps the stream long enough for a cut at three quarters
  // to fall among the voxels.
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(std::sin(0.7 * i) * 1000.0);
  const std::string whole = nifti_bytes::gzip(nifti_bytes::image_bytes(h, v));
  nifti_bytes::write_file(dir.file("whole.nii.gz"), whole);
  PELVAR::volume<float> ok;
  PELVAR::read_volume4D(ok, dir.file("whole.nii.gz"));
  ASSERT_EQ(ok.totalElements(), 48);
  EXPECT_EQ(ok.fbegin()[47], v[47]);

  // Cut after the header, with the full stream's length trailer put back: the stream
  // is inflated to its end before anything is used, so even the header read refuses.
  std::string cut = whole.substr(0, whole.size() * 3 / 4) + whole.substr(whole.size() - 8);
  nifti_bytes::write_file(dir.file("cut.nii.gz"), cut);
  const std::string damaged = "Failed to read volume " + dir.file("cut.nii.gz") + "\nError : " + dir.file("cut.nii.gz") +
                              ": damaged gzip stream (cut short, or failing its check sum)";
  // The whole file was read correctly above, so the failures from here on come from the cut alone.
  PELVAR::volume<float> hdr;
  EXPECT_EQ(test_util::message_of([&] { PELVAR::read_volume_hdr_only(hdr, dir.file("cut.nii.gz")); }), damaged);
  EXPECT_EQ(read_error(dir.file("cut.nii.gz"), false), damaged);
}
