/*
 * Checks activation functions at chosen points, and the process-wide registry that hands them out
 * by name. The value cases go through Apply, which runs one sample through an instance and returns
 * the result. Two tables drive the value and parsing tests; the others cover PReLU slopes,
 * parameters in configs, and the switches for fast tanh and lookup tables. Those switches replace
 * registry entries, so a test that flips one must undo it or use an entry that no other test
 * reads.
 */
#include "nam/activations/Activations.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

using namespace nam::activations;

namespace {
namespace TONEWELL_UNITY_ID {

struct PointCase {
    const char* name;
    // Shared ownership keeps the case copyable, which gtest needs to store it in the table.
    std::shared_ptr<Activation> act;
    float x;
    float y;
    float tol;
    friend std::ostream& operator<<(std::ostream& os, const PointCase& c) { return os << c.name; }
};

// Works on its by-value copy of x: apply writes in place, so the caller's number stays as it was.
float Apply(const Activation& a, float x) {
    a.apply(&x, 1);
    return x;
}

class ActivationValues : public ::testing::TestWithParam<PointCase> {};

TEST_P(ActivationValues, GivesPublishedValue) {
    const auto& c = GetParam();
    // A tolerance of 0 asks for the exact float, as for softsign at 1: 1 / (1 + 1) = 0.5.
    EXPECT_NEAR(Apply(*c.act, c.x), c.y, c.tol);
}

// The expected values can be redone by hand. Hard swish is x * (x + 3) / 6, so -1 gives -2 / 6 =
// -0.3333. Leaky hard tanh goes on past its limit with the slope: 1 + (3 - 1) * 0.01 = 1.02.
// FastTanhTen pins a value slightly above 1, since the approximation is not clamped. The names end
// up in the test names, so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Points, ActivationValues,
    ::testing::Values(
        PointCase{"FastTanhZero", std::make_shared<ActivationFastTanh>(), 0.0f, 0.0f, 0.0f},
        PointCase{"FastTanhOne", std::make_shared<ActivationFastTanh>(), 1.0f, 0.76184f, 2e-5f},
        PointCase{"FastTanhOdd", std::make_shared<ActivationFastTanh>(), -1.0f, -0.76184f, 2e-5f},
        PointCase{"FastTanhTen", std::make_shared<ActivationFastTanh>(), 10.0f, 1.0003f, 1e-4f},
        PointCase{"HardSwishMinus4", std::make_shared<ActivationHardSwish>(), -4.0f, 0.0f, 0.0f},
        PointCase{"HardSwishMinus3", std::make_shared<ActivationHardSwish>(), -3.0f, 0.0f, 0.0f},
        PointCase{"HardSwishMinus1", std::make_shared<ActivationHardSwish>(), -1.0f, -0.33333334f, 1e-7f},
        PointCase{"HardSwishOne", std::make_shared<ActivationHardSwish>(), 1.0f, 0.6666667f, 1e-7f},
        PointCase{"HardSwishThree", std::make_shared<ActivationHardSwish>(), 3.0f, 3.0f, 1e-6f},
        PointCase{"LeakyHardTanhLow", std::make_shared<ActivationLeakyHardTanh>(-1, 1, 0.01f, 0.01f), -3.0f, -1.02f,
                  1e-6f},
        PointCase{"LeakyHardTanhMid", std::make_shared<ActivationLeakyHardTanh>(-1, 1, 0.01f, 0.01f), 0.5f, 0.5f, 0},
        PointCase{"LeakyHardTanhHigh", std::make_shared<ActivationLeakyHardTanh>(-1, 1, 0.01f, 0.01f), 3.0f, 1.02f,
                  1e-6f},
        PointCase{"SoftsignOne", std::make_shared<ActivationSoftsign>(), 1.0f, 0.5f, 0},
        PointCase{"SoftsignMinusOne", std::make_shared<ActivationSoftsign>(), -1.0f, -0.5f, 0},
        PointCase{"HardtanhLow", std::make_shared<ActivationHardTanh>(), -2.0f, -1.0f, 0},
        PointCase{"HardtanhHigh", std::make_shared<ActivationHardTanh>(), 5.0f, 1.0f, 0},
        PointCase{"ReLUZero", std::make_shared<ActivationReLU>(), 0.0f, 0.0f, 0},
        PointCase{"LeakyReLUNegative", std::make_shared<ActivationLeakyReLU>(0.1f), -2.0f, -0.2f, 1e-7f},
        PointCase{"SigmoidZero", std::make_shared<ActivationSigmoid>(), 0.0f, 0.5f, 0},
        PointCase{"SiLUOne", std::make_shared<ActivationSwish>(), 1.0f, 0.7310586f, 1e-6f},
        PointCase{"TanhHalf", std::make_shared<ActivationTanh>(), 0.5f, 0.46211716f, 1e-6f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Activations, NonPositiveCountChangesNothing) {
    float v[2] = {-1.0f, 2.0f};
    // Either function would change v[0] if it ran. The count is signed: -3 taken as an unsigned
    // size would run far past the two elements.
    ActivationTanh().apply(v, 0);
    ActivationReLU().apply(v, -3);
    EXPECT_EQ(v[0], -1.0f);
    EXPECT_EQ(v[1], 2.0f);
}

TEST(Activations, PReLUChoosesSlopePerRowInBothForms) {
    ActivationPReLU prelu(std::vector<float>{0.1f, 0.2f});
    Eigen::MatrixXf m(2, 3);
    // Eigen fills row by row here but stores column by column, so in memory the rows alternate:
    // -1, -4, -2, 5, 3, -6. The slope has to follow the row: -4 in row 1 gives -0.8, not -0.4.
    m << -1, -2, 3, -4, 5, -6;
    Eigen::MatrixXf flat = m;
    {
        tonewell::test::AllocationGuard guard;
        prelu.apply(m);
        // leftCols yields a block expression, not a MatrixXf. It spans all three columns, so both
        // forms must end at the same matrix.
        prelu.apply(flat.leftCols(3));
    }
    Eigen::MatrixXf expected(2, 3);
    expected << -0.1f, -0.2f, 3, -0.8f, 5, -1.2f;
    EXPECT_TRUE(m.isApprox(expected));
    EXPECT_TRUE(flat.isApprox(expected));
    ActivationPReLU empty(std::vector<float>{});  // treated as the single slope 0.01
    float x = -1.0f;
    empty.apply(&x, 1);
    EXPECT_FLOAT_EQ(x, -0.01f);
}

struct ParseCase {
    const char* name;
    nlohmann::json config;
    const char* error;  // nullptr: parses
    friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
};

class ActivationParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ActivationParsing, ParsesOrRefusesWithText) {
    const auto& c = GetParam();
    if (!c.error) {
        EXPECT_NO_THROW(parse_activation_config(c.config));
        return;
    }
    try {
        parse_activation_config(c.config);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

// nullptr has two meanings here: as the config it is a JSON null, as the last field it says that
// the config must parse.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivationParsing,
    ::testing::Values(ParseCase{"LowerCaseName", "tanh", "Unknown activation type: tanh"},
                      ParseCase{"UnknownObjectType", {{"type", "Gelu"}}, "Unknown activation type: Gelu"},
                      ParseCase{"Number", 3, "Invalid activation config: expected string or object"},
                      ParseCase{"Null", nullptr, "Invalid activation config: expected string or object"},
                      ParseCase{"AlternateHardTanhSpelling", "LeakyHardTanh", nullptr},
                      ParseCase{"PReLUList", {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Activations, ObjectFormsCarryTheirParameters) {
    auto leaky = get_activation(parse_activation_config({{"type", "LeakyReLU"}}));
    EXPECT_FLOAT_EQ(Apply(*leaky, -1.0f), -0.01f);
    EXPECT_NE(leaky, get_activation(std::string("LeakyReLU")));  // a fresh instance
    // With both keys present the single slope wins: -1 gives -0.2, where the list would give -0.1.
    auto prelu = get_activation(parse_activation_config({{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1}}}));
    EXPECT_FLOAT_EQ(Apply(*prelu, -1.0f), -0.2f);
    auto lht = get_activation(parse_activation_config("LeakyHardTanh"));
    EXPECT_NEAR(Apply(*lht, 3.0f), 1.02f, 1e-6f);
}

TEST(Activations, FastTanhSwitchReplacesTanhEntryAndRestoresIt) {
    const auto standard = get_activation(ActivationConfig(ActivationType::Tanh));
    enable_fast_tanh();
    // The second call must not save the fast version as the one to restore, or disable_fast_tanh
    // would leave it in place.
    enable_fast_tanh();
    EXPECT_TRUE(fast_tanh_enabled);
    EXPECT_EQ(get_activation(ActivationConfig(ActivationType::Tanh)), get_activation(std::string("Fasttanh")));
    disable_fast_tanh();
    EXPECT_FALSE(fast_tanh_enabled);
    EXPECT_EQ(get_activation(ActivationConfig(ActivationType::Tanh)), standard);
}

TEST(Activations, LookupTableInterpolatesAndClamps) {
    FastLUTActivation lut(-1.0f, 1.0f, 3, [](float x) { return x * x * x + 1.0f; });  // 0, 1, 2
    // -0.5 lies halfway between the table values 0 and 1 and gives 0.5, where the function itself
    // would give 0.875. 7 and -3 are held to the end points, and NAN takes the value of the lower
    // end.
    const float in[] = {-0.5f, 0.5f, 1.0f, 7.0f, -3.0f, NAN};
    const float out[] = {0.5f, 1.5f, 2.0f, 2.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(Apply(lut, in[i]), out[i]) << in[i];
    EXPECT_THROW(FastLUTActivation(-1, 1, 1, [](float x) { return x; }), std::runtime_error);
}

TEST(Activations, LookupSwitchSavesWhatItReplaces) {
    // SiLU: no other test of this binary uses it, and the registry is process-wide.
    Activation::enable_lut("SiLU", -4, 4, 64);
    // Read after the first switch, so one disable must lead back to the 64-point entry, not to
    // what was there before both switches.
    const auto first = get_activation(std::string("SiLU"));
    Activation::enable_lut("SiLU", -4, 4, 32);
    Activation::disable_lut("SiLU");
    EXPECT_EQ(get_activation(std::string("SiLU")), first);
    EXPECT_THROW(Activation::enable_lut("ReLU", -1, 1, 8), std::runtime_error);
    EXPECT_THROW(Activation::disable_lut("ReLU"), std::runtime_error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
