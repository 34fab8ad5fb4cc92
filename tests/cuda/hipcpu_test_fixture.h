// Each GPU test starts and ends with the stand-in's hooks, budget and counters reset,
// so that a failure hook or a changed device size never leaks into the next test.
#ifndef DRAVEL_TESTS_CUDA_HIPCPU_TEST_FIXTURE_H
#define DRAVEL_TESTS_CUDA_HIPCPU_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include "cuda/hipcpu/hipcpu_testing.h"

namespace test_util {

class StandInTest : public ::testing::Test {
protected:
  void SetUp() override { hipcpu::testing::Reset(); }
  void TearDown() override { hipcpu::testing::Reset(); }
};

} // namespace test_util

#endif
