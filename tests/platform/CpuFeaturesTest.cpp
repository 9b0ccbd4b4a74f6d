#include "platform/CpuFeatures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace tonewell::platform;

TEST(CpuFeatures, ForcingScalarWinsOverTheCpu) {
    ForceScalarKernels(true);
    EXPECT_FALSE(UseAvx2Fma());
    ForceScalarKernels(false);
    EXPECT_EQ(UseAvx2Fma(), CpuHasAvx2Fma());
}

// The 512-bit kernels only where the processor has them, and never once the kernels were
// kept to AVX2 or forced to their portable forms.
TEST(CpuFeatures, WideKernelsFollowTheCpuAndEveryLimit) {
    EXPECT_EQ(UseAvx512(), CpuHasAvx512() && CpuHasAvx2Fma());
    LimitKernelsToAvx2(true);
    EXPECT_FALSE(UseAvx512());
    EXPECT_EQ(UseAvx2Fma(), CpuHasAvx2Fma()) << "keeping to AVX2 leaves the AVX2 kernels on";
    LimitKernelsToAvx2(false);
    ForceScalarKernels(true);
    EXPECT_FALSE(UseAvx512());
    ForceScalarKernels(false);
    EXPECT_EQ(UseAvx512(), CpuHasAvx512() && CpuHasAvx2Fma());
}

// What the kernel reports in /proc/cpuinfo: it lists a feature only when it saves that
// feature's registers, which is what the detection must also ask.
TEST(CpuFeatures, DetectionAgreesWithTheKernelsFlags) {
    std::ifstream info("/proc/cpuinfo");
    if (!info)
        GTEST_SKIP() << "no /proc/cpuinfo";
    std::string line;
    std::set<std::string> flags;
    while (std::getline(info, line)) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;)
            flags.insert(w);
        break;
    }
    if (flags.empty())
        GTEST_SKIP() << "no flags line";
    EXPECT_EQ(CpuHasAvx2Fma(), flags.count("avx2") == 1 && flags.count("fma") == 1);
    EXPECT_EQ(CpuHasAvx512(), flags.count("avx512f") == 1);
}
