// The hosted plug-in state container, its Base64 text form, and reading/writing it through
// a live processor.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "hosted/HostedPluginState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// ---------------------------------------------------------------------------------------
// Hand-written containers.

struct Bytes {
    // Grows with each chained call below. Nothing is validated on the way, which lets the tests
    // build containers that are cut short or contradict themselves.
    std::vector<std::uint8_t> data;

    // Takes ints so that plain literals can be listed without narrowing errors; only the low eight
    // bits of each are kept.
    Bytes& Raw(std::initializer_list<int> bytes)
    {
        for (int b : bytes) data.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    // The terminator is opt-in because the layout mixes both kinds: the magic and the state bytes
    // have none, while parameter IDs end with a zero byte. The text itself cannot contain a zero,
    // since the loop stops there.
    Bytes& Text(const char* text, bool terminator = false)
    {
        for (const char* p = text; *p != 0; ++p) data.push_back(static_cast<std::uint8_t>(*p));
        if (terminator) data.push_back(0);
        return *this;
    }
    // Writes the lowest byte first whatever the byte order of the machine. Shifting the unsigned
    // copy keeps negative values well defined: -1 becomes FF FF FF FF.
    Bytes& I32(std::int32_t v)
    {
        const auto u = static_cast<std::uint32_t>(v);
        return Raw({int(u & 0xFF), int((u >> 8) & 0xFF), int((u >> 16) & 0xFF), int(u >> 24)});
    }
    // Writes a float's bit pattern without passing through a float, which could change the bits of
    // a signalling NaN.
    Bytes& Bits(std::uint32_t u) { return I32(static_cast<std::int32_t>(u)); }
    // Copies the bits instead of converting the value: 0.5f is 0x3F000000 and is written as 00 00
    // 00 3F.
    Bytes& F32(float f)
    {
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        return Bits(u);
    }
    // magic, version 1, program, N, S
    Bytes& Header(std::int32_t program, std::int32_t count, std::int32_t stateSize)
    {
        // Always 24 bytes: eight of magic and four fields of four bytes. The version is fixed at
        // 1, so cases for other versions or cut headers spell out their fields themselves.
        return Text("TWLHPST1").I32(1).I32(program).I32(count).I32(stateSize);
    }
    juce::MemoryBlock Block() const { return juce::MemoryBlock(data.data(), data.size()); }
};

// Uses the block's size rather than a terminator, so zero bytes inside the block survive the
// comparison.
std::string BlockText(const juce::MemoryBlock& block)
{
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

// A state with every field filled. Decoding into it reveals any field that the decoder forgets to
// reset.
HostedPluginState Sentinel()
{
    HostedPluginState s;
    s.stateData.append("junk", 4);
    s.currentProgram = 9;
    s.parameters.push_back({1, "x", 0.5f});
    return s;
}

// ---------------------------------------------------------------------------------------
// Container writing.

TEST(HostedPluginStateContainer, EmptyStateIsTheEmptyText)
{
    HostedPluginState empty;
    EXPECT_TRUE(isEmptyHostedPluginState(empty));
    // The empty state gets no header at all, rather than a container with zero counts.
    EXPECT_EQ(encodeHostedPluginState(empty), "");

    HostedPluginState withBytes;
    withBytes.stateData.append("a", 1);
    HostedPluginState withProgram;
    // Program 0 is a real program, while -1 stands for none, so setting 0 is enough to make the
    // state non-empty.
    withProgram.currentProgram = 0;
    HostedPluginState withParameter;
    // An entry with only default values still counts, because the list is no longer empty.
    withParameter.parameters.push_back({});
    for (const auto* s : {&withBytes, &withProgram, &withParameter}) {
        EXPECT_FALSE(isEmptyHostedPluginState(*s));
        EXPECT_NE(encodeHostedPluginState(*s), "");
    }
}

TEST(HostedPluginStateContainer, EncodesTheExactLittleEndianLayout)
{
    HostedPluginState s;
    s.stateData.append("AB", 2);
    s.currentProgram = 2;
    s.parameters.push_back({3, "gain", 0.5f});
    // An index of -1 and an empty ID are written as they stand, the ID as its lone zero byte. The
    // sizes add up to 24 + 2 + 13 + 9 = 48 bytes, which makes 64 Base64 characters without
    // padding.
    s.parameters.push_back({-1, "", 1.0f});
    // "TWLHPST1", 1, 2, 2, 2, "AB", {3, "gain\0", 0.5f}, {-1, "\0", 1.0f}
    EXPECT_EQ(encodeHostedPluginState(s), "VFdMSFBTVDEBAAAAAgAAAAIAAAACAAAAQUIDAAAAZ2FpbgAAAAA//////wAAAIA/");
}

TEST(HostedPluginStateContainer, TextRoundTripKeepsEveryField)
{
    HostedPluginState s;
    // Holds a zero, bytes above 0x7F and the first letters of the magic, so handling the state as
    // a C string or searching it for the magic would show.
    const std::uint8_t blob[] = {0, 1, 2, 0xFF, 0x80, 'T', 'W', 'L'};
    s.stateData.append(blob, sizeof blob);
    s.currentProgram = -1;
    s.parameters.push_back({0, "drive", 0.125f});
    s.parameters.push_back({7, "", 0.0f});
    // The ID ends in a two-byte UTF-8 character, which must come back byte for byte.
    s.parameters.push_back({12, "caf\xC3\xA9", 1.0f});

    HostedPluginState back;
    ASSERT_TRUE(decodeHostedPluginStateText(encodeHostedPluginState(s), back));
    EXPECT_EQ(back.stateData, s.stateData);
    EXPECT_EQ(back.currentProgram, -1);
    ASSERT_EQ(back.parameters.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.parameters[i].parameterIndex, s.parameters[i].parameterIndex) << i;
        EXPECT_EQ(back.parameters[i].parameterId, s.parameters[i].parameterId) << i;
        // Exact comparison is right here: the values 0.125, 0 and 1 have exact float forms and are
        // carried as bits, not as decimal text.
        EXPECT_EQ(back.parameters[i].value, s.parameters[i].value) << i;
    }
}

// ---------------------------------------------------------------------------------------
// Container reading.

TEST(HostedPluginStateContainer, DecodeCasesFromHandWrittenBytes)
{
    using R = HostedStateDecodeResult;
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Bytes bytes;
        R result;
        std::int32_t program = -1; // checked when Decoded
        std::string state = {};
        std::vector<float> values = {};
    };
    // Until the eight magic bytes match, the data is NotAContainer; after that, broken data is
    // Malformed. The exception is a container that ends after the version or the program, which
    // still decodes; without a program field it reports 0, not -1. Counts are checked against
    // their range and sizes against the bytes that remain, so S = 4 with "abc" fails. Finite
    // values are clamped to 0..1, but infinities and NaNs are refused, so finiteness has to be
    // tested before clamping: otherwise +inf would turn into 1.
    const std::vector<Case> cases = {
        {"no bytes", Bytes{}, R::NotAContainer},
        {"shorter than the magic", Bytes{}.Text("TWLHPST"), R::NotAContainer},
        {"other magic", Bytes{}.Text("TWLHPST2").I32(1), R::NotAContainer},
        {"bare state block", Bytes{}.Text("plugin-own-state"), R::NotAContainer},
        {"magic only", Bytes{}.Text("TWLHPST1"), R::Malformed},
        {"version cut short", Bytes{}.Text("TWLHPST1").Raw({1, 0, 0}), R::Malformed},
        {"version 2", Bytes{}.Text("TWLHPST1").I32(2).I32(0).I32(0).I32(0), R::Malformed},
        {"version 0", Bytes{}.Text("TWLHPST1").I32(0).I32(0).I32(0).I32(0), R::Malformed},
        {"ends after the version", Bytes{}.Text("TWLHPST1").I32(1), R::Decoded, 0},
        {"program then a cut field", Bytes{}.Text("TWLHPST1").I32(1).I32(7).Raw({5, 5}), R::Decoded, 7},
        {"N = 32769", Bytes{}.Header(-1, 32769, 0), R::Malformed},
        {"N = -1", Bytes{}.Header(-1, -1, 0), R::Malformed},
        {"N = INT_MIN", Bytes{}.Header(-1, std::numeric_limits<std::int32_t>::min(), 0), R::Malformed},
        {"S = -1", Bytes{}.Header(-1, 0, -1), R::Malformed},
        {"S one over", Bytes{}.Header(-1, 0, 4).Text("abc"), R::Malformed},
        {"S exact, no entries", Bytes{}.Header(3, 0, 3).Text("abc"), R::Decoded, 3, "abc"},
        {"S exact, an entry promised", Bytes{}.Header(3, 1, 3).Text("abc"), R::Malformed},
        {"value 1.5 clamps to 1", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).F32(1.5f), R::Decoded, -1, "", {1.0f}},
        {"value -0.25 clamps to 0", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).F32(-0.25f), R::Decoded, -1, "", {0.0f}},
        {"value +inf", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).F32(inf), R::Malformed},
        {"value -inf", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).F32(-inf), R::Malformed},
        {"value quiet NaN", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).Bits(0x7FC00000u), R::Malformed},
        {"value signalling NaN", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).Bits(0xFF800001u), R::Malformed},
        {"largest finite value", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).Bits(0x7F7FFFFFu), R::Decoded, -1, "", {1.0f}},
        {"entry without value", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true), R::Malformed},
        {"entry with three value bytes", Bytes{}.Header(-1, 1, 0).I32(0).Text("a", true).Raw({0, 0, 0}), R::Malformed},
        {"id without terminator at the end", Bytes{}.Header(-1, 1, 0).I32(0).Text("abcdefgh"), R::Malformed},
        {"second entry missing", Bytes{}.Header(-1, 2, 0).I32(0).Text("a", true).F32(0.5f), R::Malformed},
        {"bytes after the last entry ignored",
         Bytes{}.Header(-1, 1, 1).Text("s").I32(4).Text("", true).F32(0.75f).Text("trailing"), R::Decoded, -1, "s", {0.75f}},
    };
    for (const auto& c : cases) {
        // Starts from a filled state so that leftovers from before the call would show up in the
        // comparisons.
        HostedPluginState out = Sentinel();
        const auto result = decodeHostedPluginState(c.bytes.Block(), out);
        EXPECT_EQ(result, c.result) << c.name;
        if (result == R::NotAContainer) {
            // Reset first in every case.
            EXPECT_TRUE(isEmptyHostedPluginState(out)) << c.name;
        }
        // The fields mean something only after a successful decode. If the result differs from the
        // expected one, the check above has already reported it.
        if (result != R::Decoded || c.result != R::Decoded) continue;
        EXPECT_EQ(out.currentProgram, c.program) << c.name;
        EXPECT_EQ(BlockText(out.stateData), c.state) << c.name;
        // Stops before the loop below could index past the end of the decoded list.
        ASSERT_EQ(out.parameters.size(), c.values.size()) << c.name;
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(out.parameters[i].value, c.values[i]) << c.name;
    }
}

TEST(HostedPluginStateContainer, EntryFieldsAreReadInOrder)
{
    // Two entries of different ID lengths: the second is read correctly only if the first consumed
    // exactly its 4 + 4 + 4 bytes. The negative index is kept as data and not refused.
    const auto bytes = Bytes{}.Header(-1, 2, 0).I32(17).Text("mix", true).F32(0.25f).I32(-3).Text("", true).F32(0.0f);
    HostedPluginState out;
    ASSERT_EQ(decodeHostedPluginState(bytes.Block(), out), HostedStateDecodeResult::Decoded);
    ASSERT_EQ(out.parameters.size(), 2u);
    EXPECT_EQ(out.parameters[0].parameterIndex, 17);
    EXPECT_EQ(out.parameters[0].parameterId, "mix");
    EXPECT_EQ(out.parameters[0].value, 0.25f);
    EXPECT_EQ(out.parameters[1].parameterIndex, -3);
    EXPECT_EQ(out.parameters[1].parameterId, "");
}

TEST(HostedPluginStateContainer, AcceptsExactlyTheLimitOfParameterEntries)
{
    Bytes bytes;
    bytes.Header(-1, 32768, 0);
    // Each entry takes nine bytes: the index, the lone terminator of an empty ID, and the value.
    // The case table covers the first count beyond this limit, 32769.
    for (int i = 0; i < 32768; ++i) bytes.I32(i).Raw({0}).F32(0.5f);
    HostedPluginState out;
    ASSERT_EQ(decodeHostedPluginState(bytes.Block(), out), HostedStateDecodeResult::Decoded);
    ASSERT_EQ(out.parameters.size(), 32768u);
    // The last index shows that the reader stayed aligned through all the entries.
    EXPECT_EQ(out.parameters.back().parameterIndex, 32767);
}

// ---------------------------------------------------------------------------------------
// Text.

TEST(HostedPluginStateText, StrictBase64Cases)
{
    // The accepted form is narrow: whole groups of four characters, the standard alphabet with "+"
    // and "/", and no white space or line breaks. "Q===" fails because one character carries six
    // bits, less than a byte.
    struct Case {
        const char* text;
        bool ok;
        std::string bytes = {};
    } const cases[] = {
        {"", true, ""},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"Pz8/", true, "???"},
        {"Pj4+", true, ">>>"},
        {"AAAA", true, std::string(3, '\0')},
        // "=" inside the text ends its own group only.
        {"QQ==QUJD", true, "AABC"},
        // "=" as the third character ends the group; the fourth is not read.
        {"QQ=A", true, "A"},
        {"Q===", false},
        {"=QQQ", false},
        {"QQ=", false},
        {"QUJ", false},
        {"QUJDQ", false},
        {"QUJD QQ==", false},
        {" QUJD", false},
        {"QUJD\nQQ==", false},
        {"QUJD\r\n", false},
        {"Pz8-", false},
        {"Pz8_", false},
        {"QU.D", false},
    };
    for (const auto& c : cases) {
        juce::MemoryBlock out;
        // Old content must be replaced and not appended to: "QQ==" has to give "A", not "staleA".
        out.append("stale", 5);
        EXPECT_EQ(decodeBase64Text(c.text, out), c.ok) << c.text;
        // After a refusal only the return value is checked, so callers should not rely on what the
        // block then holds.
        if (c.ok) {
            EXPECT_EQ(BlockText(out), c.bytes) << c.text;
        }
    }
}

TEST(HostedPluginStateText, FallsBackToJuceMemoryBlockForm)
{
    const std::uint8_t raw[] = {'T', 'W', 'L', 0, 0xFF, 0x10, 0x7F, 0x80, 1};
    const juce::MemoryBlock original(raw, sizeof raw);
    // This form is the byte count in decimal, a dot, then characters of JUCE's own alphabet. Nine
    // bytes give "9." and twelve characters.
    const std::string text = original.toBase64Encoding().toStdString(); // JUCE's own writer
    // The dot is not in the strict alphabet, so its presence ensures that the text takes the
    // fallback path.
    ASSERT_NE(text.find('.'), std::string::npos);
    juce::MemoryBlock out;
    ASSERT_TRUE(decodeBase64Text(text, out)) << text;
    EXPECT_EQ(out, original);

    juce::MemoryBlock empty;
    // An empty block is written as "0.", a count with no characters after it, and must still be
    // accepted.
    EXPECT_TRUE(decodeBase64Text(juce::MemoryBlock().toBase64Encoding().toStdString(), empty));
    EXPECT_EQ(empty.getSize(), 0u);
}

TEST(HostedPluginStateText, RejectsMemoryBlockFormWithAnImpossibleCount)
{
    // JUCE's reader would size the block from the count alone: gigabytes for one character.
    for (const char* text : {"2000000000.A", "-1.A", "99999999999.AAAA", "12.ABC", "x.ABCD", ".ABCD", "3.AB CD"}) {
        // The count has to agree with the characters that follow. "12.ABC" promises 96 bits while
        // three characters carry 18. A count that is negative, absent or not a number is refused
        // too, and so is a space among the characters.
        juce::MemoryBlock out;
        EXPECT_FALSE(decodeBase64Text(text, out)) << text;
    }
}

TEST(HostedPluginStateText, StateTextCases)
{
    HostedPluginState out = Sentinel();
    // Bytes without the magic are the plug-in's bare state block.
    ASSERT_TRUE(decodeHostedPluginStateText("aGVsbG8=", out));
    EXPECT_EQ(BlockText(out.stateData), "hello");
    // A bare block knows nothing of programs or parameters, so both must be reset from the
    // sentinel's values to "none".
    EXPECT_EQ(out.currentProgram, -1);
    EXPECT_TRUE(out.parameters.empty());

    // The empty text is the empty state.
    out = Sentinel();
    // Empty text counts as success, which makes it the exact inverse of encoding an empty state.
    ASSERT_TRUE(decodeHostedPluginStateText("", out));
    EXPECT_TRUE(isEmptyHostedPluginState(out));

    // Unreadable text and a malformed container are not usable.
    EXPECT_FALSE(decodeHostedPluginStateText("aGVsbG8", out));
    EXPECT_FALSE(decodeHostedPluginStateText("aGVs bG8=", out));
    // "TWLHPST1" + version 2
    EXPECT_FALSE(decodeHostedPluginStateText("VFdMSFBTVDECAAAA", out));

    // A container in JUCE's memory-block form.
    HostedPluginState s;
    s.currentProgram = 4;
    s.parameters.push_back({2, "q", 0.5f});
    juce::MemoryBlock container;
    // Unwraps the standard Base64 to get the raw container, which is then written again in the
    // other text form. The container check runs on the bytes, whichever form carried them.
    ASSERT_TRUE(decodeBase64Text(encodeHostedPluginState(s), container));
    ASSERT_TRUE(decodeHostedPluginStateText(container.toBase64Encoding().toStdString(), out));
    EXPECT_EQ(out.currentProgram, 4);
    ASSERT_EQ(out.parameters.size(), 1u);
    EXPECT_EQ(out.parameters[0].parameterId, "q");
}

// The hash is always printed with sixteen digits; "aa" is the case whose leading digit is zero and
// would be lost without filling.
TEST(HostedPluginStateText, HashTextHexIsZeroFilledFnv1a64)
{
    struct Case {
        const char* text;
        const char* hash;
    } const cases[] = {
        {"", "0xcbf29ce484222325"},
        {"a", "0xaf63dc4c8601ec8c"},
        {"foobar", "0x85944171f73967e8"},
        {"aa", "0x089c4307b54596b7"},
    };
    for (const auto& c : cases) EXPECT_EQ(hashTextHex(c.text), c.hash) << c.text;
    // Explicit lengths are needed, because a plain literal would end at its first zero byte. Both
    // calls must hash two zero bytes.
    EXPECT_EQ(hashTextHex(std::string_view("\0\0", 2)), hashTextHex(std::string(2, '\0')));
    // A zero byte still changes the hash: the xor does nothing, but the multiplication that
    // follows does.
    EXPECT_NE(hashTextHex(std::string_view("\0", 1)), hashTextHex(""));
}

// ---------------------------------------------------------------------------------------
// A processor standing in for a hosted plug-in.

std::vector<std::string>* gLog = nullptr;

// Parameters and the processor write to one shared list, so a test can check the order of calls
// across objects. While no fixture has set gLog the call does nothing.
void Log(const std::string& line)
{
    if (gLog != nullptr) gLog->push_back(line);
}

// A hosted parameter with a stable ID.
class FakeHostedParameter : public juce::HostedAudioProcessorParameter {
public:
    FakeHostedParameter(juce::String id, float value, bool automatable = true)
        : id_(std::move(id)), value_(value), automatable_(automatable)
    {
    }
    juce::String getParameterID() const override { return id_; }
    float getValue() const override { return value_; }
    // Records each write, so a test can tell a skipped write from one that set an equal value.
    // std::to_string prints six decimals, which is why 0.9f appears as "0.900000".
    void setValue(float v) override
    {
        value_ = v;
        Log("param " + id_.toStdString() + "=" + std::to_string(v));
    }
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName(int) const override { return id_; }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String&) const override { return 0.0f; }
    bool isAutomatable() const override { return automatable_; }

private:
    juce::String id_;
    float value_;
    bool automatable_;
};

// A parameter that is not a hosted one: it has no ID.
class FakePlainParameter : public juce::AudioProcessorParameter {
public:
    explicit FakePlainParameter(float value, bool automatable = true) : value_(value), automatable_(automatable) {}
    float getValue() const override { return value_; }
    // With no ID to print, the line carries a fixed word, so a log can identify just one such
    // parameter.
    void setValue(float v) override
    {
        value_ = v;
        Log("plain=" + std::to_string(v));
    }
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName(int) const override { return "plain"; }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String&) const override { return 0.0f; }
    bool isAutomatable() const override { return automatable_; }

private:
    float value_;
    bool automatable_;
};

// Keeps a state block and a program number and does no audio work. Calls that change them are
// logged, while the public members let a test prepare a starting point without leaving log lines.
class FakeProcessor : public juce::AudioProcessor {
public:
    explicit FakeProcessor(int programs = 1) : programs_(programs) {}

    const juce::String getName() const override { return "Fake"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return programs_; }
    int getCurrentProgram() override { return program_; }
    void setCurrentProgram(int index) override
    {
        program_ = index;
        Log("program " + std::to_string(index));
    }
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    // Hands out the block alone; program and parameter values are not part of it, so the code
    // under test has to record them separately.
    void getStateInformation(juce::MemoryBlock& dest) override { dest = blob; }
    // Logs the state line before moving the parameters, so their lines follow it. Setting all of
    // them to 0.9 makes the order of restoring matter: parameter values written before the state
    // block would be lost.
    void setStateInformation(const void* data, int size) override
    {
        blob = juce::MemoryBlock(data, static_cast<std::size_t>(size));
        Log("state " + BlockText(blob));
        // Like a real plug-in, the state block moves parameters too.
        for (auto* p : getParameters()) p->setValue(0.9f);
    }

    juce::MemoryBlock blob;
    int programs_;
    int program_ = 0;
};

class HostedPluginStateProcessorTest : public ::testing::Test {
protected:
    // The log is a member of the fixture, which googletest creates anew for each test, so every
    // test starts with an empty list.
    void SetUp() override { gLog = &log; }
    // The list dies with the fixture, so the global pointer must not outlive it.
    void TearDown() override { gLog = nullptr; }

    // gain (hosted), plain (no ID), hidden (hosted, not automatable), mix (hosted)
    void AddStandardParameters(FakeProcessor& p)
    {
        // The processor takes ownership of each parameter and numbers them in this order: gain 0,
        // plain 1, hidden 2, mix 3. Tests below rely on these indices.
        p.addParameter(new FakeHostedParameter("gain", 0.25f));
        p.addParameter(new FakePlainParameter(0.5f));
        p.addParameter(new FakeHostedParameter("hidden", 0.75f, false));
        p.addParameter(new FakeHostedParameter("mix", 1.0f));
    }

    std::vector<std::string> log;
};

TEST_F(HostedPluginStateProcessorTest, BuildReadsStateProgramAndAutomatableParameters)
{
    struct Case {
        int programs;
        int current;
        // A program is recorded only when there is more than one to choose from, so counts of 0
        // and 1 both give -1 although the current program is 0.
        std::int32_t recorded;
    } const cases[] = {{0, 0, -1}, {1, 0, -1}, {2, 1, 1}, {5, 3, 3}};
    for (const auto& c : cases) {
        FakeProcessor p(c.programs);
        // Set directly, as the setter would add a line to the log.
        p.program_ = c.current;
        p.blob.append("blob", 4);
        AddStandardParameters(p);
        const auto s = buildHostedPluginState(p);
        EXPECT_EQ(s.currentProgram, c.recorded) << c.programs;
        EXPECT_EQ(BlockText(s.stateData), "blob");
        // Three of four: "hidden" is left out because it is not automatable.
        ASSERT_EQ(s.parameters.size(), 3u);
        EXPECT_EQ(s.parameters[0].parameterIndex, 0);
        EXPECT_EQ(s.parameters[0].parameterId, "gain");
        EXPECT_EQ(s.parameters[0].value, 0.25f);
        EXPECT_EQ(s.parameters[1].parameterIndex, 1);
        // A parameter without an ID is still recorded; its index is then the only way to find it
        // again.
        EXPECT_EQ(s.parameters[1].parameterId, "");
        EXPECT_EQ(s.parameters[1].value, 0.5f);
        // The processor's own index is stored, not the place in the list, which would be 2 here.
        EXPECT_EQ(s.parameters[2].parameterIndex, 3);
        EXPECT_EQ(s.parameters[2].parameterId, "mix");
    }
}

TEST_F(HostedPluginStateProcessorTest, ParameterIdComesFromHostedParametersOnly)
{
    // A real JUCE parameter, to show that the ID lookup does not depend on the fakes.
    juce::AudioParameterFloat real(juce::ParameterID{"drive", 1}, "Drive", 0.0f, 1.0f, 0.5f);
    FakePlainParameter plain(0.0f);
    EXPECT_EQ(hostedParameterId(real), "drive");
    // The pointer form gives the same answer as the reference form, and it also accepts null, as
    // the last check shows.
    EXPECT_EQ(hostedParameterId(&real), "drive");
    EXPECT_EQ(hostedParameterId(plain), "");
    EXPECT_EQ(hostedParameterId(nullptr), "");
}

TEST_F(HostedPluginStateProcessorTest, FindParameterByIdThenByIndex)
{
    FakeProcessor p;
    AddStandardParameters(p);
    const auto& params = p.getParameters();
    struct Case {
        const char* name;
        HostedPluginParameterValue entry;
        int found; // index in the processor, -1 for none
    } const cases[] = {
        {"id wins over index", {1, "mix", 0.0f}, 3},
        {"unknown id, valid index", {0, "gone", 0.0f}, 0},
        {"empty id uses index", {1, "", 0.0f}, 1},
        {"non-automatable by id is not matched", {-1, "hidden", 0.0f}, -1},
        {"non-automatable by index", {2, "", 0.0f}, -1},
        {"id of non-automatable falls back to index", {0, "hidden", 0.0f}, 0},
        {"index out of range", {4, "gone", 0.0f}, -1},
        {"negative index", {-1, "", 0.0f}, -1},
    };
    for (const auto& c : cases) {
        // The ID is tried first, among automatable parameters only; if that fails the index
        // decides, and it too must be in range and name an automatable parameter. So {0, "hidden"}
        // skips the parameter with that ID and ends at "gain", while {-1, "hidden"} finds nothing.
        auto* found = findHostedParameter(p, c.entry);
        EXPECT_EQ(found, c.found < 0 ? nullptr : params[c.found]) << c.name;
    }
}

TEST_F(HostedPluginStateProcessorTest, ApplyWritesStateThenProgramThenChangedParameters)
{
    // Three programs make the recorded program 2 valid, so the program step really takes place.
    FakeProcessor p(3);
    AddStandardParameters(p);
    HostedPluginState s;
    s.stateData.append("saved", 5);
    s.currentProgram = 2;
    s.parameters.push_back({0, "gain", 0.9f});          // equal to what the state block set: no call
    s.parameters.push_back({1, "", 0.9f + 5.0e-7f});    // within 1e-6: no call
    s.parameters.push_back({99, "mix", 0.4f});          // by ID
    s.parameters.push_back({7, "removed", 0.1f});       // matches nothing
    s.parameters.push_back({2, "hidden", 0.2f});        // not automatable
    applyHostedPluginState(p, s);
    // The first five lines all come from the state block, which moves every parameter to 0.9. The
    // program follows, and the parameter values come last so that neither earlier step can
    // overwrite them. Just "mix" is written again, since the other entries are unchanged or have
    // no target.
    const std::vector<std::string> expected = {
        "state saved", "param gain=0.900000", "plain=0.900000", "param hidden=0.900000", "param mix=0.900000",
        "program 2", "param mix=0.400000"};
    EXPECT_EQ(log, expected);
}

TEST_F(HostedPluginStateProcessorTest, ApplyChangesAParameterThatDiffersByMoreThanTheTolerance)
{
    FakeProcessor p;
    p.addParameter(new FakeHostedParameter("gain", 0.5f));
    HostedPluginState s;
    // The difference of 4e-6 is above the tolerance of 1e-6, yet small enough to show that the
    // tolerance is not much wider.
    s.parameters.push_back({0, "gain", 0.5f + 4.0e-6f});
    applyHostedPluginState(p, s);
    // One line also proves that an empty state block is not passed to the processor, as that would
    // have logged a "state" line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(p.getParameters()[0]->getValue(), 0.5f + 4.0e-6f);
}

TEST_F(HostedPluginStateProcessorTest, ApplyLeavesTheProgramAloneUnlessItExists)
{
    struct Case {
        int programs;
        std::int32_t recorded;
        bool set;
    } const cases[] = {{3, 2, true}, {3, 0, true}, {3, 3, false}, {3, -1, false}, {1, 0, false}, {0, 0, false}};
    for (const auto& c : cases) {
        // The cases share the fixture's log, so it has to be emptied before each one.
        log.clear();
        FakeProcessor p(c.programs);
        HostedPluginState s;
        s.currentProgram = c.recorded;
        applyHostedPluginState(p, s);
        // The state holds neither block nor parameters, so any line in the log can only be the
        // program call. With three programs 2 is the last valid number and 3 is refused; a lone
        // program 0 is not set either.
        EXPECT_EQ(log.size(), c.set ? 1u : 0u) << c.programs << "/" << c.recorded;
    }
}

TEST_F(HostedPluginStateProcessorTest, BareStateTextIsAppliedAsTheStateBlockOnly)
{
    FakeProcessor p(4);
    // A starting program other than 0 makes an unwanted reset visible in the last check.
    p.program_ = 1;
    HostedPluginState s;
    ASSERT_TRUE(decodeHostedPluginStateText("aGVsbG8=", s));
    applyHostedPluginState(p, s);
    // The processor has no parameters, so the state block adds no lines of its own and the log
    // would show any program call.
    EXPECT_EQ(log, std::vector<std::string>{"state hello"});
    EXPECT_EQ(p.program_, 1);
}

TEST_F(HostedPluginStateProcessorTest, BuildEncodeDecodeApplyRestoresAnotherInstance)
{
    FakeProcessor source(4);
    source.program_ = 3;
    source.blob.append("opaque", 6);
    AddStandardParameters(source);
    // The text is all that passes from the source to the target.
    const auto text = encodeHostedPluginState(buildHostedPluginState(source));

    FakeProcessor target(4);
    // The target needs the same parameters, because entries are matched by ID or index and
    // unmatched ones are dropped.
    AddStandardParameters(target);
    HostedPluginState decoded;
    ASSERT_TRUE(decodeHostedPluginStateText(text, decoded));
    const auto fingerprint = applyHostedPluginState(target, decoded);
    EXPECT_EQ(BlockText(target.blob), "opaque");
    EXPECT_EQ(target.program_, 3);
    // The state block had just moved this value to 0.9, so 0.25 proves that the parameter entries
    // were applied after it.
    EXPECT_EQ(target.getParameters()[0]->getValue(), 0.25f);
    EXPECT_EQ(target.getParameters()[1]->getValue(), 0.5f);
    EXPECT_EQ(target.getParameters()[2]->getValue(), 0.9f) << "not automatable: left as the state block set it";
    EXPECT_EQ(target.getParameters()[3]->getValue(), 1.0f);
    // The returned text describes the target after all steps. It is not compared with the
    // source's, which would differ: "hidden" is 0.75 there and 0.9 here, and the fingerprint
    // covers it.
    EXPECT_EQ(fingerprint, pluginStateFingerprint(target));
}

TEST_F(HostedPluginStateProcessorTest, FingerprintOfAParameterlessSingleProgramPlugin)
{
    // With a single program the fingerprint treats the program as none, just as the recorded state
    // does.
    FakeProcessor p(1);
    // FNV-1a 64 of the bytes FF FF FF FF (program -1) alone.
    EXPECT_EQ(pluginStateFingerprint(p), "program=<none>, paramCount=0, paramHash=0x994f76653e2a3951, preview=[]");
}

TEST_F(HostedPluginStateProcessorTest, FingerprintHashesEveryParameterAndTheProgram)
{
    // The hash takes the float bits in parameter order and then the program, each as four
    // little-endian bytes. Non-automatable parameters are included, unlike in the recorded state,
    // so a change in one of them shows up as well.
    FakeProcessor p(3);
    p.program_ = 2;
    p.addParameter(new FakeHostedParameter("a", 0.5f));
    p.addParameter(new FakePlainParameter(0.25f, false)); // counted although not automatable
    // FNV-1a 64 of 00 00 00 3F, 00 00 80 3E, 02 00 00 00.
    EXPECT_EQ(pluginStateFingerprint(p), "program=2, paramCount=2, paramHash=0x002764c6b393bf40, preview=[0.500000,0.250000]");
}

TEST_F(HostedPluginStateProcessorTest, FingerprintPreviewShowsSixValues)
{
    FakeProcessor p;
    // Multiples of one eighth have exact float forms, so the printed decimals do not depend on
    // rounding.
    for (int i = 0; i < 8; ++i) p.addParameter(new FakeHostedParameter("p" + juce::String(i), 0.125f * static_cast<float>(i)));
    const auto text = pluginStateFingerprint(p);
    EXPECT_NE(text.find("paramCount=8,"), std::string::npos) << text;
    // The closing bracket right after the sixth value shows that the list is cut there, while
    // paramCount still reports all eight.
    EXPECT_NE(text.find("preview=[0.000000,0.125000,0.250000,0.375000,0.500000,0.625000]"), std::string::npos) << text;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
