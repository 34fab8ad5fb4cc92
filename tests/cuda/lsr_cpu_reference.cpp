// Writes what dravel_cpu's least-squares resampler makes of the pairs of
// lsr_pair_fixture.h, and what its least-squares writer makes of the series of pairs
// there: the GPU tests compare with it. It runs in a process of its own
// because the CPU and GPU resamplers define the same symbols.
#include <iostream>

#include "ECScanClasses.h"
#include "LSResampler.h"
#include "lsr_pair_fixture.h"
#include "pelvar/imageio.h"

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::cerr << "usage: lsr_cpu_reference <output folder>" << std::endl;
    return 2;
  }
  try {
    for (const lsr_pair::Case& c : lsr_pair::Cases()) {
      const DRAVEL::LSResampler lsr(lsr_pair::First(c), lsr_pair::Second(c), lsr_pair::SuscAlong(c.pex),
                                    lsr_pair::kLambda);
      PELVAR::write_volume(lsr.GetResampledVolume(), lsr_pair::VolumeFile(argv[1], c));
      PELVAR::write_volume(lsr.GetMask(), lsr_pair::MaskFile(argv[1], c));
    }
    const sm_test_util::SeriesFiles f(lsr_pair::SeriesOfPairs());
    lsr_pair::ManagerOfPairs(f)->WriteRegisteredImages(lsr_pair::SeriesFile(argv[1]), "",
                                                        DRAVEL::FinalResamplingType::LSR, lsr_pair::kLambda, true,
                                                        1, DRAVEL::ScanType::Any);
  }
  catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
