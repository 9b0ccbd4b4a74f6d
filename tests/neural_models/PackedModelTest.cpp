/*
 * Builds small WaveNet and container documents as JSON, feeds them to BuildPackedModel and checks
 * three things: which shapes are accepted, how the weights are laid out, and how the models made
 * from them run. A null result means the document was refused, so most acceptance checks compare
 * that pointer with an expected flag. The path runs from a generated document through a test's
 * edit and ToData to the packed model, and for the running tests on to CreateFusedModel, reset and
 * process. The container tests compare a switching model with a plain FusedWaveNet made from the
 * same packed weights, sample by sample and without tolerance.
 */
#include "effects/neural/models/FusedContainer.h"
#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/PackedModel.h"

#include "tests/support/ModelFiles.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <string>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::fusedwavenet;
using nlohmann::json;

// Copies a document into the loader's input form. The at() calls throw when a key is missing, so a
// refusal case may break the contents of config but must leave these top-level keys in place.
// Missing metadata becomes JSON null, and a missing sample rate becomes -1.0.
nam::ModelData ToData(const json& doc) {
    nam::ModelData d;
    d.version = doc.at("version").get<std::string>();
    d.architecture = doc.at("architecture").get<std::string>();
    d.config = doc.at("config");
    d.metadata = doc.contains("metadata") ? doc.at("metadata") : json();
    d.weights = doc.at("weights").get<std::vector<float>>();
    d.expected_sample_rate = doc.value("sample_rate", -1.0);
    return d;
}

// The base shape for the edits below: the fields run input size, channels, head size, kernel size,
// dilations, head bias, head kernel size, activation. The second array takes in the first one's 3
// channels, and its own 2 channels equal the first one's head size. The flat list holds 99 values
// for the first array, 31 for the second and 1 head scale, 131 in all.
const std::vector<ArrayShape> kTwoArrays{{1, 3, 2, 3, {1, 2}, false, 1, "Tanh"}, {3, 2, 1, 3, {1}, true, 1, "Tanh"}};

// One change to the base document and whether the result must still load. The name also becomes
// the suffix of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct EditCase {
    std::string name;
    std::function<void(json& doc)> edit;
    bool accepted;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of a
// dump of the struct's bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Returns a whole layer array, not a single layer in it: entry 0 of the base document holds two
// layers, one per dilation. The reference is into the document, so assigning through it edits the
// document, and assigning to a key that is missing adds it.
json& Layer(json& doc, int i) { return doc["config"]["layers"][i]; }

// Gating one layer of the first array (3 channels, kernel 3) doubles its convolution's and
// mix-in's outputs: 3 x 3 x 3 + 3 + 3 more weights.
void AddGatedLayerWeights(json& doc, int layers) {
    // Gating both layers of the first array takes 2 x 33 = 66 more values, raising the base list
    // from 131 to 197. They go at the end, which shifts the meaning of later values, but these
    // cases look at the count and not at the sound.
    for (int i = 0; i < layers * 33; ++i)
        doc["weights"].push_back(0.01);
}

// The document of the two arrays with the first array changed, its weights following.
void Reshape(json& doc, const std::function<void(ArrayShape&)>& change) {
    std::vector<ArrayShape> arrays = kTwoArrays;
    change(arrays[0]);
    // The document is replaced whole, so a case that also edits keys by hand must call this first
    // or lose those edits.
    doc = WaveNetDocument(arrays, 3);
}

// The two arrays read a two-row condition model, the first array changed, every weight there.
json WithTwoConditionRows(const std::function<void(ArrayShape&)>& change) {
    std::vector<ArrayShape> arrays = kTwoArrays;
    change(arrays[0]);
    // The arrays are passed again so that the weights for the second condition row can be placed
    // by shape. The condition model below must then give two rows as well; its last argument does
    // that.
    json doc = WithConditionRows(WaveNetDocument(arrays), arrays, 2, 9);
    doc["config"]["condition_dsp"] = ConditionModel(true, 48000.0, 41, 2);
    return doc;
}

// A document with a head after the arrays and weights to match, so cases that break one key of
// that head start from a shape that loads.
json WithPostHead(const PostHeadShape& head) { return WaveNetDocument(kTwoArrays, 3, 48000.0, 0, head); }

// A refusal case should fail for one reason. Where a change needs more weights, the case adds
// them, so that the refusal comes from the key under test and not from the length of the list. In
// the braces used here, a plain list such as {3, 3} becomes a JSON array, while a list of key and
// value pairs becomes an object.
std::vector<EditCase> EditCases() {
    return {
        {"Unchanged", [](json&) {}, true},
        {"BothKernelSizeForms", [](json& d) { Layer(d, 0)["kernel_sizes"] = {3, 3}; }, false},
        {"NoKernelSize", [](json& d) { Layer(d, 0).erase("kernel_size"); }, false},
        {"KernelSizesPerLayer", [](json& d) {
             // The single size has to go before the list is added, because a document carrying
             // both forms is refused. The list needs one entry per layer, here two.
             Layer(d, 0).erase("kernel_size");
             Layer(d, 0)["kernel_sizes"] = {3, 3};
         }, true},
        {"KernelSizesWrongCount", [](json& d) {
             Layer(d, 0).erase("kernel_size");
             Layer(d, 0)["kernel_sizes"] = {3};
         }, false},
        {"LeakyReLUSlopeOneRunsAsPReLU", [](json& d) { Layer(d, 0)["activation"] = {{"type", "LeakyReLU"}, {"negative_slope", 1.0}}; }, true},
        {"LeakyReLUUnknownKey", [](json& d) { Layer(d, 0)["activation"] = {{"type", "LeakyReLU"}, {"slope", 0.1}}; }, false},
        {"ReLU", [](json& d) { Layer(d, 0)["activation"] = "ReLU"; }, true},
        {"SigmoidObject", [](json& d) { Layer(d, 0)["activation"] = {{"type", "Sigmoid"}}; }, true},
        {"PReLUSlopes", [](json& d) { Layer(d, 0)["activation"] = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}}; }, true},
        {"PReLUSlopesNotDividingTheRows", [](json& d) {
             // Slopes are shared out over the rows, so their count must divide the channels: three
             // slopes fit 3 channels, two do not.
             Layer(d, 0)["activation"] = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}};  // 3 channels
         }, false},
        {"PReLUSlopesNotNumbers", [](json& d) { Layer(d, 0)["activation"] = {{"type", "PReLU"}, {"negative_slopes", "x"}}; }, false},
        {"LeakyHardTanhOtherSpelling", [](json& d) { Layer(d, 0)["activation"] = {{"type", "LeakyHardTanh"}, {"max_val", 2.0}}; }, true},
        {"HardtanhWithBounds", [](json& d) { Layer(d, 0)["activation"] = {{"type", "Hardtanh"}, {"max_val", 2.0}}; }, false},
        {"LeakyReLUSlopeZero", [](json& d) { Layer(d, 0)["activation"] = {{"type", "LeakyReLU"}, {"negative_slope", 0}}; }, true},
        {"TanhWithSlope", [](json& d) { Layer(d, 0)["activation"] = {{"type", "Tanh"}, {"negative_slope", 0.1}}; }, false},
        {"UnknownActivation", [](json& d) { Layer(d, 0)["activation"] = "Mish"; }, false},
        {"ActivationArrayWrongCount", [](json& d) { Layer(d, 0)["activation"] = {"Tanh"}; }, false},
        {"GatingNoneOutranksGated", [](json& d) {
             // With a gating_mode present the older gated flag is ignored: no weights are added
             // here, and the document still loads although gated is true.
             Layer(d, 0)["gating_mode"] = "none";
             Layer(d, 0)["gated"] = true;
         }, true},
        {"GatingModeBlendedWithoutItsWeights", [](json& d) { Layer(d, 0)["gating_mode"] = "blended"; }, false},
        {"GatingModeBlended", [](json& d) {
             Layer(d, 0)["gating_mode"] = "blended";
             AddGatedLayerWeights(d, 2);
         }, true},
        {"BlendTanh", [](json& d) {
             // The list gives a mode per layer, so one blended layer out of two needs 33 more
             // values and not 66.
             Layer(d, 0)["gating_mode"] = {"blended", "none"};
             Layer(d, 0)["secondary_activation"] = {"Tanh", "Sigmoid"};
             AddGatedLayerWeights(d, 1);
         }, true},
        {"GatingModeWrongCount", [](json& d) { Layer(d, 0)["gating_mode"] = {"none"}; }, false},
        {"GatingModeNotText", [](json& d) { Layer(d, 0)["gating_mode"] = 1; }, false},
        {"GatedNotBoolean", [](json& d) { Layer(d, 0)["gated"] = "yes"; }, false},
        {"GateTanhWithoutItsWeights", [](json& d) {
             Layer(d, 0)["gating_mode"] = "gated";
             Layer(d, 0)["secondary_activation"] = "Tanh";
         }, false},
        {"GateTanh", [](json& d) {
             Layer(d, 0)["gating_mode"] = "gated";
             Layer(d, 0)["secondary_activation"] = "Tanh";
             AddGatedLayerWeights(d, 2);
         }, true},
        {"GateUnknownFunction", [](json& d) {
             Layer(d, 0)["gating_mode"] = "gated";
             // The 66 values are supplied, which leaves the unknown function name as the ground
             // for refusal.
             Layer(d, 0)["secondary_activation"] = "Mish";
             AddGatedLayerWeights(d, 2);
         }, false},
        {"GateFunctionListTooShort", [](json& d) {
             Layer(d, 0)["gating_mode"] = {"none", "gated"};
             // One function for two layers is refused even though the weights for the single gated
             // layer are there.
             Layer(d, 0)["secondary_activation"] = {"Sigmoid"};
             AddGatedLayerWeights(d, 1);
         }, false},
        {"GateSigmoidPerLayerButOnePlain", [](json& d) {
             Layer(d, 0)["gating_mode"] = {"none", "gated"};
             Layer(d, 0)["secondary_activation"] = {"ReLU", "Sigmoid"};  // a plain layer's gate is unused
             AddGatedLayerWeights(d, 1);
         }, true},
        {"GatedLegacyKey", [](json& d) {
             Layer(d, 0)["gated"] = true;
             AddGatedLayerWeights(d, 2);
         }, true},
        {"GatingModeGatedSigmoidObject", [](json& d) {
             Layer(d, 0)["gating_mode"] = "gated";
             Layer(d, 0)["secondary_activation"] = {{"type", "Sigmoid"}};
             AddGatedLayerWeights(d, 2);
         }, true},
        {"GatedWithoutItsWeights", [](json& d) { Layer(d, 0)["gated"] = true; }, false},
        {"FiLMFalse", [](json& d) { Layer(d, 0)["conv_pre_film"] = false; }, true},
        {"FiLMInactiveObject", [](json& d) { Layer(d, 0)["activation_post_film"] = {{"active", false}}; }, true},
        {"FiLMNull", [](json& d) { Layer(d, 0)["conv_post_film"] = nullptr; }, false},
        {"FiLMTrue", [](json& d) { Layer(d, 0)["conv_post_film"] = true; }, false},
        {"FiLMActiveWithoutItsWeights", [](json& d) { Layer(d, 0)["conv_post_film"] = {{"active", true}}; }, false},
        {"FiLMActiveWithItsWeights", [](json& d) { Reshape(d, [](ArrayShape& a) { a.films = 0x3f; }); }, true},
        {"FiLMGroupsTwo", [](json& d) {
             // The mask 0x2 turns on conv_post_film, the key edited next. The condition has a
             // single row here, which two groups cannot divide; with two condition rows a group
             // count of 2 is accepted further down.
             Reshape(d, [](ArrayShape& a) { a.films = 0x2; });
             Layer(d, 0)["conv_post_film"]["groups"] = 2;
         }, false},
        {"FiLMAfterAnInactiveHead1x1", [](json& d) { Layer(d, 0)["head1x1_post_film"] = json::object(); }, false},
        {"FiLMAfterAnInactiveLayer1x1", [](json& d) {
             Reshape(d, [](ArrayShape& a) { a.layer1x1 = false; });
             // This adjustment follows a 1x1 stage that has been turned off, so there is nothing
             // for it to act on. The values added below keep a short weight list from being the
             // plain explanation.
             Layer(d, 0)["layer1x1_post_film"] = {{"active", true}, {"shift", false}};
             for (int i = 0; i < 2 * 2 * 3; ++i)
                 d["weights"].push_back(0.01);
         }, false},
        {"SecondInputSizeWrong", [](json& d) { Layer(d, 1)["input_size"] = 2; }, false},
        {"SecondChannelsOtherThanFirstHeadSize", [](json& d) {
             // Its bottleneck lines the head up; its channels do not.
             std::vector<ArrayShape> arrays = kTwoArrays;
             // Bottleneck 2 equals the first array's head size of 2, but channels 3 does not, so
             // this case pins down which of the two widths is compared.
             arrays[1].channels = 3;
             arrays[1].bottleneck = 2;
             d = WaveNetDocument(arrays, 3);
         }, false},
        {"FirstHeadSizeWrong", [](json& d) { Layer(d, 0)["head_size"] = 3; }, false},
        {"LastHeadSizeTwo", [](json& d) { Layer(d, 1)["head_size"] = 2; }, false},
        {"TopHeadNullIsAbsent", [](json& d) { d["config"]["head"] = nullptr; }, true},
        {"PostStackHeadIncomplete", [](json& d) { d["config"]["head"] = {{"channels", 2}}; }, false},
        {"PostStackHeadWithItsWeights", [](json& d) { d = WithPostHead(PostHeadShape{3, {2, 1}, "Tanh"}); }, true},
        {"PostStackHeadWithoutItsWeights", [](json& d) {
             // Takes over the head's settings alone and leaves the weights of the headless
             // document, so the list is too short for the shape it names.
             d["config"]["head"] = WithPostHead(PostHeadShape{3, {2, 1}, "Tanh"})["config"]["head"];
         }, false},
        {"PostStackHeadTwoOutputs", [](json& d) {
             d = WithPostHead(PostHeadShape{3, {2, 1}, "Tanh"});
             // The result must be a single output row, so a head that ends in two is refused.
             d["config"]["head"]["out_channels"] = 2;
         }, false},
        {"PostStackHeadSigmoid", [](json& d) { d = WithPostHead(PostHeadShape{3, {1}, "Sigmoid"}); }, true},
        {"PostStackHeadPReLUSlopesNotDividingItsRows", [](json& d) {
             // Two slopes divide neither the head's 3 channels nor its single input row.
             d = WithPostHead(PostHeadShape{3, {1, 1}, json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}}});
         }, false},
        {"PostStackHeadInChannelsWrong", [](json& d) {
             d = WithPostHead(PostHeadShape{3, {1}, "Tanh"});
             d["config"]["head"]["in_channels"] = 2;
         }, false},
        {"PostStackHeadInChannelsRight", [](json& d) {
             d = WithPostHead(PostHeadShape{3, {1}, "Tanh"});
             // The head reads the last array's head output, which is 1 row wide, so 1 is the value
             // of in_channels that agrees; the case above gives 2 and is refused.
             d["config"]["head"]["in_channels"] = 1;
         }, true},
        {"PostStackHeadNoKernels", [](json& d) {
             d = WithPostHead(PostHeadShape{3, {1}, "Tanh"});
             // An empty kernel list would describe a head with no convolution in it.
             d["config"]["head"]["kernel_sizes"] = json::array();
         }, false},
        {"ConditionModelBroken", [](json& d) { d["config"]["condition_dsp"] = json::object(); }, false},
        {"ConditionModelLinear", [](json& d) { d["config"]["condition_dsp"] = ConditionModel(false); }, true},
        {"ConditionModelWaveNet", [](json& d) { d["config"]["condition_dsp"] = ConditionModel(true); }, true},
        {"ConditionModelOfAnotherRate", [](json& d) { d["config"]["condition_dsp"] = ConditionModel(false, 44100.0); }, false},
        {"ConditionModelOfTwoRows", [](json& d) {
             // Both sides of the link change together: the arrays are widened to read two
             // condition rows, and the condition model is built to give two.
             d = WithConditionRows(d, kTwoArrays, 2, 9);
             d["config"]["condition_dsp"] = ConditionModel(true, 48000.0, 41, 2);
         }, true},
        {"ConditionModelOfTwoRowsWithFiLMs", [](json& d) {
             d = WithTwoConditionRows([](ArrayShape& a) { a.films = 0x3f; });
         }, true},
        {"ConditionModelOfTwoRowsWithGroupedFiLMs", [](json& d) {
             d = WithTwoConditionRows([](ArrayShape& a) { a.films = 0x3f; a.film_groups = 2; });
         }, true},
        {"ConditionModelOfTwoRowsWithFiLMsOfThreeGroups", [](json& d) {
             d = WithTwoConditionRows([](ArrayShape& a) { a.films = 0x2; });
             // The weights and the shape fit before this edit, so the group count alone makes the
             // document wrong.
             Layer(d, 0)["conv_post_film"]["groups"] = 3;  // does not divide the two rows
         }, false},
        {"FiLMGroupsNotANumber", [](json& d) {
             Reshape(d, [](ArrayShape& a) { a.films = 0x2; });
             Layer(d, 0)["conv_post_film"]["groups"] = "2";
         }, false},
        {"ConditionRowsNotTheModelsOutputs", [](json& d) {
             d = WithConditionRows(d, kTwoArrays, 2, 9);
             // The arrays expect two condition rows while this condition model gives a different
             // number, so the two cannot be joined.
             d["config"]["condition_dsp"] = ConditionModel(true);
         }, false},
        {"ConditionModelOfTwoInputs", [](json& d) {
             json condition = ConditionModel(true);
             // The input count and the first array's input size rise together, so they agree with
             // each other and the case turns on a condition model that asks for two inputs.
             condition["config"]["in_channels"] = 2;
             condition["config"]["layers"][0]["input_size"] = 2;
             condition["weights"].push_back(0.1);
             condition["weights"].push_back(0.1);
             d["config"]["condition_dsp"] = condition;
         }, false},
        {"TwoInputChannels", [](json& d) { d["config"]["in_channels"] = 2; }, false},
        {"Slimmable", [](json& d) { Layer(d, 0)["slimmable"] = {{"method", "slice_channels_uniform"}}; }, false},
        {"BottleneckWithoutItsWeights", [](json& d) { Layer(d, 0)["bottleneck"] = 2; }, false},
        {"BottleneckWithItsWeights", [](json& d) { Reshape(d, [](ArrayShape& a) { a.bottleneck = 2; }); }, true},
        {"HugeShapeWithoutItsWeights", [](json& d) {
             // 17 GB of convolution weights named by a few bytes: refused before anything is allocated.
             Layer(d, 0)["channels"] = 1024;
             // Each layer would need 1024 x 1024 x 4096 = 2^32 values, a count that wraps to zero
             // in 32 bits. Size arithmetic in the loader therefore has to be wider than that, or a
             // short list could seem to fit.
             Layer(d, 0)["kernel_size"] = 4096;
             // Keeps the second array's input equal to the first one's channels, so a mismatch
             // between the arrays is not what gets the document refused.
             Layer(d, 1)["input_size"] = 1024;
         }, false},
        {"BottleneckNotANumber", [](json& d) { Layer(d, 0)["bottleneck"] = "2"; }, false},
        {"BottleneckZero", [](json& d) { Layer(d, 0)["bottleneck"] = 0; }, false},
        {"GroupsInputWithoutItsWeights", [](json& d) { Layer(d, 0)["groups_input"] = 3; }, false},
        {"GroupsInputWithItsWeights", [](json& d) { Reshape(d, [](ArrayShape& a) { a.conv_groups = 3; }); }, true},
        {"GroupsInputNotDividingChannels", [](json& d) { Layer(d, 0)["groups_input"] = 2; }, false},
        {"GroupsInputZero", [](json& d) { Layer(d, 0)["groups_input"] = 0; }, false},
        {"GroupsInputMixin", [](json& d) { Layer(d, 0)["groups_input_mixin"] = 2; }, false},
        {"GroupsInputMixinOfTwoRowsWithItsWeights", [](json& d) {
             std::vector<ArrayShape> arrays = kTwoArrays;
             // Grouping the mix-in needs a group count that divides both the condition rows and
             // the outputs. With the usual single row, 2 groups are refused, as in the case above.
             arrays[1].mixin_groups = 2;  // two channels, two condition rows
             d = WithConditionRows(WaveNetDocument(arrays), arrays, 2, 9);
             d["config"]["condition_dsp"] = ConditionModel(true, 48000.0, 41, 2);
         }, true},
        {"ConditionSizeTwo", [](json& d) { Layer(d, 0)["condition_size"] = 2; }, false},
        {"Layer1x1InactiveWithItsWeights", [](json& d) { Reshape(d, [](ArrayShape& a) { a.layer1x1 = false; }); }, true},
        {"Layer1x1InactiveWithBottleneck", [](json& d) {
             // Without the 1x1 stage nothing widens the 2 bottleneck rows back to the 3 channels
             // that the layer passes on. The same shape with no bottleneck is accepted.
             Reshape(d, [](ArrayShape& a) { a.layer1x1 = false; a.bottleneck = 2; });
         }, false},
        {"Layer1x1Active", [](json& d) { Layer(d, 0)["layer1x1"] = {{"active", true}, {"groups", 1}}; }, true},
        {"Layer1x1GroupsWithoutTheirWeights", [](json& d) { Layer(d, 0)["layer1x1"] = {{"active", true}, {"groups", 3}}; }, false},
        {"Layer1x1GroupsWithTheirWeights", [](json& d) { Reshape(d, [](ArrayShape& a) { a.layer1x1_groups = 3; }); }, true},
        {"Layer1x1GroupsNotDividing", [](json& d) { Layer(d, 0)["layer1x1"] = {{"active", true}, {"groups", 2}}; }, false},
        {"Head1x1ActiveWithoutItsWeights", [](json& d) { Layer(d, 0)["head1x1"] = {{"active", true}, {"out_channels", 2}, {"groups", 1}}; }, false},
        {"Head1x1ActiveWithItsWeights", [](json& d) { Reshape(d, [](ArrayShape& a) { a.head1x1 = 2; }); }, true},
        {"Head1x1GroupsNotDividing", [](json& d) {
             Reshape(d, [](ArrayShape& a) { a.head1x1 = 2; });
             Layer(d, 0)["head1x1"]["groups"] = 3;
         }, false},
        {"Head1x1GroupsWithTheirWeights", [](json& d) {
             // The bottleneck of 2 matters: the grouped stage reads bottleneck rows, and 2 groups
             // could not divide the array's 3 channels.
             Reshape(d, [](ArrayShape& a) { a.bottleneck = 2; a.head1x1 = 2; a.head1x1_groups = 2; });
         }, true},
        {"Head1x1WidthNotThePreviousHeadSize", [](json& d) {
             // The second array's head input must be the first array's head output (2 rows).
             d = WaveNetDocument({kTwoArrays[0], [] { ArrayShape b = kTwoArrays[1]; b.head1x1 = 3; return b; }()}, 3);
         }, false},
        {"Head1x1Inactive", [](json& d) { Layer(d, 0)["head1x1"] = {{"active", false}, {"out_channels", 3}, {"groups", 1}}; }, true},
        {"HeadBiasNotBoolean", [](json& d) { Layer(d, 0)["head_bias"] = 1; }, false},
        {"DilationZero", [](json& d) { Layer(d, 0)["dilations"] = {1, 0}; }, false},
        {"LayersEmpty", [](json& d) { d["config"]["layers"] = json::array(); }, false},
        {"LayersMissing", [](json& d) { d["config"].erase("layers"); }, false},
        {"UnsupportedVersion", [](json& d) { d["version"] = "9.0.0"; }, false},
        {"OtherArchitecture", [](json& d) { d["architecture"] = "LSTM"; }, false},
        {"OneWeightTooMany", [](json& d) { d["weights"].push_back(0.5); }, false},
        {"OneWeightTooFew", [](json& d) { d["weights"].erase(d["weights"].size() - 1); }, false},
        {"ChannelsAsString", [](json& d) { Layer(d, 0)["channels"] = "3"; }, false},
        {"LevelAsBoolean", [](json& d) { d["metadata"] = {{"loudness", true}}; }, false},
    };
}

class PackSupport : public ::testing::TestWithParam<EditCase> {};

// Each case starts from a new base document, so edits do not build up. A refusal must come back as
// null: an exception for a wrong JSON type would fail the test even where the case expects
// refusal.
TEST_P(PackSupport, AcceptsOrRefusesTheShape) {
    json doc = WaveNetDocument(kTwoArrays, 3);
    GetParam().edit(doc);
    const auto packed = BuildPackedModel(ToData(doc));
    EXPECT_EQ(packed != nullptr, GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Edits, PackSupport, ::testing::ValuesIn(EditCases()),
                         [](const auto& info) { return info.param.name; });

TEST(PackedModel, StandardShapeCountsAndSizes) {
    json doc = WaveNetDocument(StandardShape(), 8);
    ASSERT_EQ(doc["weights"].size(), 13802u);
    const auto weights = doc["weights"].get<std::vector<float>>();
    // The last value of the flat list is the head scale. 0.75 is exact in a float, so the
    // comparison below needs no tolerance.
    doc["weights"].back() = 0.75;
    const auto packed = BuildPackedModel(ToData(doc));
    ASSERT_NE(packed, nullptr);
    const Weights& w = *packed->submodels[0].weights;
    EXPECT_EQ(w.head_scale, 0.75f);
    // Of the 13802 values one is the head scale, held in the struct itself. The other 13801 and
    // the 8 zeros stored for the first array's missing head bias make 13809 floats, and 13809 x 4
    // = 55236 bytes.
    EXPECT_EQ(w.byte_size, 55236u + sizeof(Weights));
    EXPECT_EQ(packed->byte_size, w.byte_size + sizeof(PackedModel));
    ASSERT_EQ(w.arrays.size(), 2u);
    // The first array has no head bias in the document, yet the packed form holds a zero for each
    // of its 8 head outputs. A reader of the packed arrays can then add the bias without asking
    // whether there was one.
    EXPECT_EQ(w.arrays[0].head_bias_values, std::vector<float>(8, 0.0f));
    EXPECT_FALSE(packed->is_container);
    EXPECT_EQ(packed->sample_rate, 48000.0);
}

// Checks the packed layouts against the flat order, value by value.
TEST(PackedModel, LayoutsFollowTheFlatWeightOrder) {
    const std::vector<ArrayShape> shape{{1, 2, 1, 2, {3}, true, 2, "Tanh"}};
    json doc = WaveNetDocument(shape);
    const size_t n = WeightCount(shape);
    std::vector<float> seq(n);
    for (size_t i = 0; i < n; ++i)
        seq[i] = static_cast<float>(i);
    // Every weight now equals its own position in the flat list, so a wrong number in a packed
    // array tells which value landed there. This shape takes 26 values, 0 to 25, the last being
    // the head scale.
    doc["weights"] = seq;
    const auto packed = BuildPackedModel(ToData(doc));
    ASSERT_NE(packed, nullptr);
    const PackedLayerArray& a = packed->submodels[0].weights->arrays[0];
    const PackedLayer& l = a.layers[0];
    // rechannel: out o, in 0 -> index o
    EXPECT_EQ(a.rechannel, (std::vector<float>{0, 1}));
    // conv (out o, in i, tap k) is list value 2 + o*4 + i*2 + k, packed at (k*2+i)*2+o
    std::vector<float> conv(8);
    // In the packed order the output moves fastest, then the input, then the tap. For o = 1, i =
    // 0, k = 1 the list value is 2 + 4 + 0 + 1 = 7, and it belongs at (2 + 0) x 2 + 1 = 5.
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 2; ++k)
                conv[(k * 2 + i) * 2 + o] = 2.0f + o * 4 + i * 2 + k;
    EXPECT_EQ(l.conv_weights, conv);
    EXPECT_EQ(l.conv_bias, (std::vector<float>{10, 11}));
    EXPECT_EQ(l.mixin, (std::vector<float>{12, 13}));
    // The list runs output by output, 14 and 15 for output 0, then 16 and 17 for output 1. Packing
    // goes input by input, which puts 16 second.
    EXPECT_EQ(l.conv1x1, (std::vector<float>{14, 16, 15, 17}));
    EXPECT_EQ(l.conv1x1_bias, (std::vector<float>{18, 19}));
    // head (out 0, in i, tap k) = 20 + i*2 + k at (k*2+i)
    EXPECT_EQ(a.head_weights, (std::vector<float>{20, 22, 21, 23}));
    EXPECT_EQ(a.head_bias_values, (std::vector<float>{24}));
    EXPECT_EQ(packed->submodels[0].weights->head_scale, 25.0f);
    EXPECT_EQ(l.dilation, 3);
    EXPECT_EQ(a.head_kernel_size, 2);
}

// Tests both sides of each limit: 1024 channels, a head kernel of 2^20 = 1048576 and a dilated
// span of the same size. With a kernel of 2 the span is (2 - 1) x dilation, so the dilation alone
// sets it. An array with no layers is accepted, which lets the width and head cases leave them
// out.
TEST(PackedModel, ShapeLimitsAtTheirEdges) {
    struct Limit {
        std::string name;
        std::function<void(ArrayShape&)> edit;
        bool accepted;
    };
    // Small weight lists: only the support test matters, so the last array is kept tiny.
    const std::vector<Limit> limits{
        {"Channels1025", [](ArrayShape& a) { a.channels = 1025; a.dilations = {}; }, false},
        {"Channels1024", [](ArrayShape& a) { a.channels = 1024; a.dilations = {}; }, true},
        {"HeadKernelMax", [](ArrayShape& a) { a.channels = 1; a.head_kernel_size = 1048576; a.dilations = {}; }, true},
        {"HeadKernelOver", [](ArrayShape& a) { a.channels = 1; a.head_kernel_size = 1048577; a.dilations = {}; }, false},
        {"SpanMax", [](ArrayShape& a) { a.channels = 1; a.kernel_size = 2; a.dilations = {1048576}; }, true},
        {"SpanOver", [](ArrayShape& a) { a.channels = 1; a.kernel_size = 2; a.dilations = {1048577}; }, false},
        {"NoLayers", [](ArrayShape& a) { a.dilations = {}; }, true},
    };
    for (const Limit& lim : limits) {
        // A new shape on each pass, so that one limit's edit does not reach the next.
        ArrayShape a{1, 2, 1, 3, {1}, true, 1, "Tanh"};
        lim.edit(a);
        const json doc = WaveNetDocument({a}, 1);
        EXPECT_EQ(BuildPackedModel(ToData(doc)) != nullptr, lim.accepted) << lim.name;
    }
}

TEST(PackedModel, MetadataLevelsAreCarried) {
    json doc = WaveNetDocument(kTwoArrays, 3);
    // Covers three forms of a level: a fraction, a whole number that must arrive as 6.0, and null,
    // which counts as not given. The finished model must report the same presence as the packed
    // form.
    doc["metadata"] = {{"loudness", -12.5}, {"input_level_dbu", 6}, {"output_level_dbu", nullptr}};
    const auto packed = BuildPackedModel(ToData(doc));
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->loudness, -12.5);
    EXPECT_EQ(packed->input_level_dbu, 6.0);
    EXPECT_FALSE(packed->output_level_dbu.has_value());
    auto model = CreateFusedModel(*packed);
    EXPECT_TRUE(model->has_loudness());
    EXPECT_DOUBLE_EQ(model->get_loudness(), -12.5);
    EXPECT_TRUE(model->has_input_level());
    EXPECT_FALSE(model->has_output_level());
}

// Builds a container with one submodel per max_value. The edit hook runs on each submodel before
// it is stored and gets its index; left out, it is an empty function, which would throw if called,
// hence the check in the loop.
json ContainerDocument(const std::vector<double>& max_values, double rate = 48000.0,
                       std::function<void(json& sub, size_t i)> edit = {}) {
    json subs = json::array();
    for (size_t i = 0; i < max_values.size(); ++i) {
        // Submodels have 2, 3, 4 and so on channels, so their outputs differ and a test can tell
        // which one ran.
        ArrayShape a{1, static_cast<int>(2 + i), 1, 3, {1, 2}, true, 1, "Tanh"};
        json model = WaveNetDocument({a}, static_cast<uint32_t>(40 + i), -1.0);
        if (edit)
            edit(model, i);
        subs.push_back({{"max_value", max_values[i]}, {"model", model}});
    }
    // The container has no weights of its own, but the empty list must be there because ToData
    // requires the key.
    json doc = {{"version", "0.5.4"}, {"architecture", "SlimmableContainer"}, {"config", {{"submodels", subs}}},
                {"weights", json::array()}};
    if (rate > 0)
        doc["sample_rate"] = rate;
    return doc;
}

// The max_value bounds must rise strictly and the last must not fall short of 1.0. A submodel rate
// may equal the container's or be unset, written as -1 or 0; a different positive rate is refused.
// One bad submodel refuses the whole container.
TEST(PackedModel, ContainerRules) {
    struct Case {
        std::string name;
        json doc;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"Rising", ContainerDocument({0.25, 0.5, 1.0}), true},
        {"Equal", ContainerDocument({0.5, 0.5, 1.0}), false},
        {"LastBelowOne", ContainerDocument({0.25, 0.5, 0.75}), false},
        {"SubmodelRateDiffers", ContainerDocument({0.5, 1.0}, 48000.0, [](json& m, size_t i) {
             if (i == 1)
                 m["sample_rate"] = 44100.0;
         }), false},
        {"SubmodelRateSame", ContainerDocument({0.5, 1.0}, 48000.0, [](json& m, size_t) { m["sample_rate"] = 48000.0; }), true},
        {"SubmodelRateMinusOne", ContainerDocument({0.5, 1.0}, 48000.0, [](json& m, size_t) { m["sample_rate"] = -1.0; }), true},
        {"SubmodelRateZero", ContainerDocument({0.5, 1.0}, 48000.0, [](json& m, size_t) { m["sample_rate"] = 0.0; }), true},
        {"SubmodelLstm", ContainerDocument({0.5, 1.0}, 48000.0, [](json& m, size_t i) {
             if (i == 0)
                 m["architecture"] = "LSTM";
         }), false},
        {"SubmodelUnsupportedShape", ContainerDocument({0.5, 1.0}, 48000.0, [](json& m, size_t i) {
             if (i == 1)
                 m["config"]["layers"][0]["gated"] = true;
         }), false},
        {"NoSubmodels", ContainerDocument({}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildPackedModel(ToData(c.doc)) != nullptr, c.accepted) << c.name;
}

TEST(FusedContainer, SizeSelectsSubmodelAndCloneKeepsIt) {
    const json doc = ContainerDocument({0.25, 0.5, 1.0});
    const auto packed = BuildPackedModel(ToData(doc));
    ASSERT_NE(packed, nullptr);
    ASSERT_TRUE(packed->is_container);
    auto model = CreateFusedModel(*packed);
    auto& container = dynamic_cast<FusedContainer&>(*model);
    // Before any size is set the last submodel is active.
    EXPECT_EQ(container.ActiveIndex(), 2);
    container.reset(48000.0, 64);
    struct Pick {
        double size;
        int index;
    };
    // Bounds are exclusive: the first submodel whose max_value is above the size is taken, so 0.5
    // skips the one bounded by 0.5 and gives index 2. Sizes of 1.0 and up stay on the last. NaN
    // must give 0, and since comparisons with NaN are false, a search for size < bound would run
    // on to the last one instead. The final pick leaves index 1 active, which the rest of the test
    // relies on.
    for (const Pick& p : {Pick{0.3, 1}, Pick{0.5, 2}, Pick{1.0, 2}, Pick{7.0, 2}, Pick{0.0, 0}, Pick{NAN, 0},
                          Pick{0.26, 1}}) {
        container.set_slimmable_size(p.size);
        EXPECT_EQ(container.ActiveIndex(), p.index) << p.size;
    }

    // The active submodel gives the output of a plain model made from its own weights.
    FusedWaveNet alone(packed->submodels[1].weights, -1.0);
    alone.reset(48000.0, 64);
    std::vector<double> in(64), a(64), b(64);
    for (int i = 0; i < 64; ++i)
        in[i] = 0.4 * std::sin(0.2 * i);
    double* ip = in.data();
    double* ap = a.data();
    double* bp = b.data();
    {
        // The inner braces limit the guard to the process call, leaving the vectors and the checks
        // around it free to allocate.
        AllocationGuard guard;
        container.process(&ip, &ap, 64);
    }
    alone.process(&ip, &bp, 64);
    EXPECT_EQ(a, b);

    auto copy = container.clone();
    // Cloning a container gives a plain model of the submodel active at that moment, not another
    // container.
    ASSERT_NE(dynamic_cast<FusedWaveNet*>(copy.get()), nullptr);
    EXPECT_EQ(copy->get_expected_sample_rate(), -1.0);
    // The buffer starts at 5.0 so that the zeros expected from a clone that has not been reset
    // prove that process wrote them.
    std::vector<double> c(64, 5.0);
    double* cp = c.data();
    copy->process(&ip, &cp, 64);
    EXPECT_EQ(c, std::vector<double>(64, 0.0));
    container.set_slimmable_size(1.0);  // the clone keeps following submodel 1
    copy->reset(48000.0, 64);
    // The clone is compared with a newly made model that gets the same reset and the same block,
    // so both start from the same history and must agree exactly.
    FusedWaveNet fresh(packed->submodels[1].weights, -1.0);
    fresh.reset(48000.0, 64);
    copy->process(&ip, &cp, 64);
    fresh.process(&ip, &bp, 64);
    EXPECT_EQ(c, b);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::fusedwavenet;

// One thread processes blocks while the other changes the size. The test asks that no sample is
// infinite or NaN and that the last request wins; it does not check which submodel made a given
// block.
TEST(FusedContainer, SwitchingWhileTheAudioThreadRunsStaysConsistent) {
    const auto packed = BuildPackedModel(ToData(ContainerDocument({0.25, 0.5, 1.0})));
    ASSERT_NE(packed, nullptr);
    auto model = CreateFusedModel(*packed);
    auto& container = dynamic_cast<FusedContainer&>(*model);
    container.reset(48000.0, 128);
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    // The lambda holds references to this function's locals, so the thread must be joined before
    // they go. No ASSERT may stand between here and the join: its early return would destroy a
    // running std::thread, which ends the process.
    std::thread audio([&] {
        std::vector<double> in(128), out(128);
        for (int i = 0; i < 128; ++i)
            in[i] = 0.5 * std::sin(0.1 * i);
        double* ip = in.data();
        double* op = out.data();
        while (!stop.load()) {
            container.process(&ip, &op, 128);
            for (double v : out)
                if (!std::isfinite(v))
                    bad = true;
        }
    });
    // With bounds 0.25, 0.5 and 1.0 these give indices 0, 1, 2, 0, 2, 1, so neighbours differ,
    // also on wrapping round, and every call really switches.
    const double sizes[] = {0.1, 0.3, 0.9, 0.2, 1.0, 0.4};
    for (int i = 0; i < 200; ++i)
        container.set_slimmable_size(sizes[i % 6]);
    stop = true;
    audio.join();
    EXPECT_FALSE(bad.load());
    // The last pass has i = 199, and 199 % 6 = 1 picks size 0.3, which lies between 0.25 and 0.5
    // and so gives index 1.
    EXPECT_EQ(container.ActiveIndex(), 1);
}

TEST(FusedContainer, DilationMultiplierReachesEverySubmodel) {
    const auto packed = BuildPackedModel(ToData(ContainerDocument({0.5, 1.0})));
    auto model = CreateFusedModel(*packed);
    auto& container = dynamic_cast<FusedContainer&>(*model);
    // The multiplier and the reset come while the last submodel is active, and the switch to
    // submodel 0 follows. Submodel 0 can match the plain model below only if both calls reached it
    // while it was idle. The rate of 144000 is 3 x 48000, in step with the multiplier.
    container.set_dilation_multiplier(3);
    container.reset(144000.0, 64);
    container.set_slimmable_size(0.1);
    EXPECT_EQ(container.SubmodelAt(0).DilationMultiplier(), 3);
    EXPECT_EQ(container.SubmodelAt(1).DilationMultiplier(), 3);
    FusedWaveNet alone(packed->submodels[0].weights, -1.0);
    // Same order as for the container, multiplier first and then reset, so the two outputs can be
    // compared exactly.
    alone.set_dilation_multiplier(3);
    alone.reset(144000.0, 64);
    std::vector<double> in(64, 0.25), a(64), b(64);
    double* ip = in.data();
    double* ap = a.data();
    double* bp = b.data();
    container.process(&ip, &ap, 64);
    alone.process(&ip, &bp, 64);
    EXPECT_EQ(a, b);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
