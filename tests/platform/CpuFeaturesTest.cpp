#include "platform/CpuFeatures.h"

#include <gtest/gtest.h>

using namespace tonewell::platform;

TEST(CpuFeatures, ForcingScalarWinsOverTheCpu) {
    ForceScalarKernels(true);
    EXPECT_FALSE(UseAvx2Fma());
    ForceScalarKernels(false);
    EXPECT_EQ(UseAvx2Fma(), CpuHasAvx2Fma());
}
