#pragma once

// One case run twice, with the portable kernels and with the AVX2/FMA ones. A suite
// derives its fixture from KernelFormTest<Case>, instantiates it over
// WithKernelForms(cases) and names the tests with KernelFormTestName(): each case's
// name, then "_portable" or "_avx2". The AVX2 form is skipped on a processor without it.

#include <cstdio>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/CpuFeatures.h"

namespace tonewell::test {

enum class KernelForm { Portable, Avx2 };

// Chooses `form` for every kernel from here on; false when this processor lacks it.
inline bool ApplyKernelForm(KernelForm form) {
    if (form == KernelForm::Avx2 && !platform::CpuHasAvx2Fma()) return false;
    platform::ForceScalarKernels(form == KernelForm::Portable);
    return true;
}

// The test's largest difference from its reference, kept in the XML report so a drift
// within the tolerance is still seen.
inline void RecordLargestDifference(double largest) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", largest);
    ::testing::Test::RecordProperty("largestDifference", text);
}

// The form is applied before the body runs (or the test is skipped), and automatic
// choice comes back after it, whatever the body did.
template <class Case>
class KernelFormTest : public ::testing::TestWithParam<std::tuple<Case, KernelForm>> {
protected:
    void SetUp() override {
        if (!ApplyKernelForm(Form())) GTEST_SKIP() << "no AVX2/FMA here";
    }
    void TearDown() override { platform::ForceScalarKernels(false); }

    const Case& CaseParam() const { return std::get<0>(this->GetParam()); }
    KernelForm Form() const { return std::get<1>(this->GetParam()); }
};

// Every case in both forms, portable first.
template <class Cases>
auto WithKernelForms(const Cases& cases) {
    return ::testing::Combine(::testing::ValuesIn(cases),
                              ::testing::Values(KernelForm::Portable, KernelForm::Avx2));
}

inline const char* KernelFormSuffix(KernelForm form) { return form == KernelForm::Avx2 ? "_avx2" : "_portable"; }

// Test names: the case's name (by default its `name` member) and the form's suffix.
template <class CaseName>
auto KernelFormTestName(CaseName caseName) {
    return [caseName](const auto& info) {
        return std::string(caseName(std::get<0>(info.param))) + KernelFormSuffix(std::get<1>(info.param));
    };
}
inline auto KernelFormTestName() {
    return KernelFormTestName([](const auto& c) { return std::string(c.name); });
}

} // namespace tonewell::test
