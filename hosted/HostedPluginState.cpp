// The hosted plug-in state container and its text form.

#include "hosted/HostedPluginState.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tonewell {
namespace {

// Exactly eight characters with no terminating zero, so it must be used with sizeof and never as a
// C string.
constexpr char kMagic[8] = {'T', 'W', 'L', 'H', 'P', 'S', 'T', '1'};
constexpr std::int32_t kVersion = 1;
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes the running hash and returns the new one, so calls can be chained: hashing two pieces in
// turn gives the same result as hashing them joined. The multiplication wraps modulo 2^64, as FNV
// expects.
std::uint64_t Fnv1a(std::uint64_t hash, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// Splits the value by shifts rather than hashing its memory, so the hash is the same on big- and
// little-endian machines.
std::uint64_t FnvFeedLittleEndian(std::uint64_t hash, std::uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return Fnv1a(hash, bytes, 4);
}

std::string Hex16(std::uint64_t value)
{
    // Room for "0x", sixteen digits and the terminating zero; the zero padding keeps the text at
    // one length.
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Least significant byte first, matching ByteReader::U32OrZero: 0x01020304 is stored as 04 03 02
// 01.
void PutU32(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
}

// memcpy copies the bit pattern without the undefined behaviour of reading a float through an
// integer pointer.
std::uint32_t FloatBits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Three bytes become four characters of six bits each. The container's first bytes "TWL" are
// 0x54574C, which splits into 21, 5, 29 and 12, so the text of every container starts with "VFdM".
std::string EncodeBase64(const std::string& bytes)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        text.push_back(kBase64Alphabet[(v >> 18) & 63]);
        text.push_back(kBase64Alphabet[(v >> 12) & 63]);
        text.push_back(kBase64Alphabet[(v >> 6) & 63]);
        text.push_back(kBase64Alphabet[v & 63]);
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // The missing low bits are zero.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        text.push_back(kBase64Alphabet[(v >> 18) & 63]);
        text.push_back(kBase64Alphabet[(v >> 12) & 63]);
        text.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
        text.push_back('=');
    }
    return text;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Empty text is valid and gives an empty block, which is how the text of an empty state is read
// back. out is written only after the whole text has decoded, so a failure leaves it as it was.
bool DecodeStrictBase64(std::string_view text, juce::MemoryBlock& out)
{
    if (text.size() % 4 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const int a = Base64Value(text[i]);
        const int b = Base64Value(text[i + 1]);
        const bool thirdPad = text[i + 2] == '=';
        const bool fourthPad = text[i + 3] == '=';
        // A pad contributes zero bits here and its byte is dropped below. The first two places
        // have no such exception, so "=" there gives -1 and fails.
        const int c = thirdPad ? 0 : Base64Value(text[i + 2]);
        const int d = fourthPad ? 0 : Base64Value(text[i + 3]);
        if (a < 0 || b < 0 || c < 0 || d < 0) return false;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) |
                                std::uint32_t(d);
        bytes.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (!thirdPad) bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (!thirdPad && !fourthPad) bytes.push_back(static_cast<char>(v & 0xFF));
    }
    out.replaceAll(bytes.data(), bytes.size());
    return true;
}

// JUCE's memory-block text ("<byte count>.<six-bit data>"). JUCE's reader sizes the block
// from the count alone, so a hostile count ("2000000000." or "-1.") would allocate
// gigabytes; only a plain decimal count that the data characters can actually fill is
// handed to it, which is every text JUCE's writer produces.
bool DecodeJuceMemoryBlockText(std::string_view text, juce::MemoryBlock& out)
{
    const auto dot = text.find('.');
    // At most ten digits keeps the count below 10^10, so the 64-bit sum cannot overflow.
    if (dot == std::string_view::npos || dot == 0 || dot > 10) return false;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        count = count * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    for (std::size_t i = dot + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x21 || c > 0x7E) return false;
    }
    const std::uint64_t dataChars = text.size() - dot - 1;
    // Each character carries six bits, rounded down to whole bytes: four characters hold 4 * 6 / 8
    // = 3 bytes, so a count of 3 passes and a count of 4 is refused.
    if (count > dataChars * 6 / 8) return false;

    // Decoded into a local block so that out stays untouched when JUCE's reader fails.
    juce::MemoryBlock block;
    if (!block.fromBase64Encoding(juce::String::fromUTF8(text.data(), static_cast<int>(text.size()))))
        return false;
    out = std::move(block);
    return true;
}

// A forward cursor over a block it does not own, so the block must outlive the reader and keep its
// size. Here and Skip check nothing: callers must compare with Remaining first, because a position
// past the end would make Remaining wrap to a huge number.
class ByteReader {
public:
    explicit ByteReader(const juce::MemoryBlock& block)
        : data_(static_cast<const unsigned char*>(block.getData())), size_(block.getSize())
    {
    }

    std::size_t Remaining() const { return size_ - pos_; }
    const unsigned char* Here() const { return data_ + pos_; }
    void Skip(std::size_t n) { pos_ += n; }

    // Four bytes little-endian; 0 (and nothing consumed) when fewer remain.
    std::uint32_t U32OrZero()
    {
        if (Remaining() < 4) return 0;
        const std::uint32_t v = std::uint32_t{data_[pos_]} | (std::uint32_t{data_[pos_ + 1]} << 8) |
                                (std::uint32_t{data_[pos_ + 2]} << 16) | (std::uint32_t{data_[pos_ + 3]} << 24);
        pos_ += 4;
        return v;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Gives the state that isEmptyHostedPluginState accepts. The program is -1 rather than 0, since 0
// is a real program.
void ResetState(HostedPluginState& state)
{
    state.stateData.reset();
    state.currentProgram = -1;
    state.parameters.clear();
}

// Shared by buildHostedPluginState and findHostedParameter, so a parameter that is left out when
// saving is also never chosen when restoring.
bool IsAutomatable(const juce::AudioProcessorParameter* parameter)
{
    return parameter != nullptr && parameter->isAutomatable();
}

} // namespace

bool isEmptyHostedPluginState(const HostedPluginState& state)
{
    return state.stateData.isEmpty() && state.currentProgram < 0 && state.parameters.empty();
}

// Layout: magic, version, program, parameter count and block size (24 bytes together), then the
// block, then per parameter its index, zero-terminated id and float bits. decodeHostedPluginState
// reads the fields in this same order, so the two must change together. An empty result can mean
// an empty state or a block that is too large.
std::string encodeHostedPluginState(const HostedPluginState& state)
{
    if (isEmptyHostedPluginState(state)) return {};
    // The size field is signed 32-bit; a larger block would be read back as a different
    // size, so it is not written at all.
    if (state.stateData.getSize() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
    std::string bytes(kMagic, sizeof kMagic);
    PutU32(bytes, static_cast<std::uint32_t>(kVersion));
    // A program of -1 is written as 0xFFFFFFFF and becomes -1 again through the decoder's signed
    // cast.
    PutU32(bytes, static_cast<std::uint32_t>(state.currentProgram));
    PutU32(bytes, static_cast<std::uint32_t>(state.parameters.size()));
    PutU32(bytes, static_cast<std::uint32_t>(state.stateData.getSize()));
    bytes.append(static_cast<const char*>(state.stateData.getData()), state.stateData.getSize());
    for (const auto& entry : state.parameters) {
        PutU32(bytes, static_cast<std::uint32_t>(entry.parameterIndex));
        // Stops at the first zero inside the id, because the decoder takes the first zero as the
        // end and would read anything after it as the value.
        bytes.append(entry.parameterId.c_str(), std::strlen(entry.parameterId.c_str()));
        bytes.push_back('\0');
        PutU32(bytes, FloatBits(entry.value));
    }
    return EncodeBase64(bytes);
}

// On Malformed, out may already hold the program, the block and some parameters;
// decodeHostedPluginStateText resets it, and any other caller must not use it. NotAContainer
// leaves out reset.
HostedStateDecodeResult decodeHostedPluginState(const juce::MemoryBlock& bytes, HostedPluginState& out)
{
    ResetState(out);
    if (bytes.getSize() < sizeof kMagic || std::memcmp(bytes.getData(), kMagic, sizeof kMagic) != 0)
        return HostedStateDecodeResult::NotAContainer;

    ByteReader reader(bytes);
    reader.Skip(sizeof kMagic);
    if (reader.Remaining() < 4 || reader.U32OrZero() != static_cast<std::uint32_t>(kVersion))
        return HostedStateDecodeResult::Malformed;

    // Header fields missing from here on read as zero, so a container that ends right after the
    // version decodes as program 0 with no block and no parameters.
    out.currentProgram = static_cast<std::int32_t>(reader.U32OrZero());
    const std::uint32_t count = reader.U32OrZero();
    const auto stateSize = static_cast<std::int32_t>(reader.U32OrZero());
    if (count > static_cast<std::uint32_t>(kMaxHostedParameterEntries) || stateSize < 0)
        return HostedStateDecodeResult::Malformed;
    // Must come before the copy and the Skip, since neither checks how many bytes the reader has
    // left.
    if (reader.Remaining() < static_cast<std::size_t>(stateSize)) return HostedStateDecodeResult::Malformed;
    out.stateData.replaceAll(reader.Here(), static_cast<std::size_t>(stateSize));
    reader.Skip(static_cast<std::size_t>(stateSize));

    // A valid entry takes at least nine bytes, so a short hostile container cannot make
    // the reservation large.
    out.parameters.reserve(std::min<std::size_t>(count, reader.Remaining() / 9));
    for (std::uint32_t i = 0; i < count; ++i) {
        HostedPluginParameterValue entry;
        entry.parameterIndex = static_cast<std::int32_t>(reader.U32OrZero());
        const auto* start = reader.Here();
        const auto* zero = static_cast<const unsigned char*>(std::memchr(start, 0, reader.Remaining()));
        // Without a terminator the id takes all remaining bytes, which leaves none for the value
        // and so fails the check below.
        const std::size_t idLength = zero != nullptr ? static_cast<std::size_t>(zero - start) : reader.Remaining();
        entry.parameterId.assign(reinterpret_cast<const char*>(start), idLength);
        reader.Skip(zero != nullptr ? idLength + 1 : idLength);

        // Catches every kind of cut-off entry: an index that read as zero for lack of bytes also
        // leaves fewer than four here.
        if (reader.Remaining() < 4) return HostedStateDecodeResult::Malformed;
        const std::uint32_t bits = reader.U32OrZero();
        // An exponent of all ones means infinity or NaN; 0x7F800000 >> 23 is 0xFF, for example.
        // This has to precede the clamp, because NaN fails both comparisons there and would pass
        // through unchanged.
        if (((bits >> 23) & 0xFFu) == 0xFFu) return HostedStateDecodeResult::Malformed;
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        entry.value = value > 1.0f ? 1.0f : (value < 0.0f ? 0.0f : value);
        out.parameters.push_back(std::move(entry));
    }
    return HostedStateDecodeResult::Decoded;
}

// The two forms cannot be confused: JUCE's text needs a dot, and a dot is not in the Base64
// alphabet, so such text fails the first decoder without touching out.
bool decodeBase64Text(std::string_view text, juce::MemoryBlock& out)
{
    if (DecodeStrictBase64(text, out)) return true;
    return DecodeJuceMemoryBlockText(text, out);
}

bool decodeHostedPluginStateText(std::string_view text, HostedPluginState& out)
{
    ResetState(out);
    juce::MemoryBlock bytes;
    if (!decodeBase64Text(text, bytes)) return false;
    // Bytes that start with the magic but are damaged are refused instead of being passed on as a
    // bare plug-in block; only bytes without the magic are taken that way.
    switch (decodeHostedPluginState(bytes, out)) {
    case HostedStateDecodeResult::Decoded: return true;
    case HostedStateDecodeResult::NotAContainer:
        // A state saved as the plug-in's bare state block.
        ResetState(out);
        out.stateData = std::move(bytes);
        return true;
    case HostedStateDecodeResult::Malformed: break;
    }
    ResetState(out);
    return false;
}

// Parameters that are not of JUCE's hosted type have no id and give an empty string, which makes
// findHostedParameter rely on the index.
std::string hostedParameterId(const juce::AudioProcessorParameter& parameter)
{
    if (const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(&parameter))
        return hosted->getParameterID().toStdString();
    return {};
}

std::string hostedParameterId(const juce::AudioProcessorParameter* parameter)
{
    return parameter != nullptr ? hostedParameterId(*parameter) : std::string{};
}

HostedPluginState buildHostedPluginState(juce::AudioProcessor& instance)
{
    HostedPluginState state;
    instance.getStateInformation(state.stateData);
    // With one program or none the choice says nothing, so the program stays -1 and
    // applyHostedPluginState leaves it alone.
    if (instance.getNumPrograms() > 1) state.currentProgram = instance.getCurrentProgram();
    const auto& parameters = instance.getParameters();
    state.parameters.reserve(static_cast<std::size_t>(parameters.size()));
    for (auto* parameter : parameters) {
        if (!IsAutomatable(parameter)) continue;
        state.parameters.push_back({parameter->getParameterIndex(), hostedParameterId(*parameter), parameter->getValue()});
    }
    return state;
}

// The id goes first because it still finds a parameter whose position has changed. The index is
// used when the entry has no id and also when its id matches nothing, so the result can be a
// parameter with a different id. Null means the entry is to be skipped.
juce::AudioProcessorParameter* findHostedParameter(juce::AudioProcessor& instance,
                                                   const HostedPluginParameterValue& entry)
{
    const auto& parameters = instance.getParameters();
    if (!entry.parameterId.empty()) {
        for (auto* parameter : parameters)
            if (IsAutomatable(parameter) && hostedParameterId(*parameter) == entry.parameterId) return parameter;
    }
    if (entry.parameterIndex >= 0 && entry.parameterIndex < parameters.size()) {
        auto* parameter = parameters[entry.parameterIndex];
        if (IsAutomatable(parameter)) return parameter;
    }
    return nullptr;
}

// The order matters: loading the block or switching the program can change parameter values, so
// the saved values go last and win. The returned fingerprint is read from the instance afterwards
// and shows what it really holds, not what was asked for.
std::string applyHostedPluginState(juce::AudioProcessor& instance, const HostedPluginState& state)
{
    if (!state.stateData.isEmpty())
        instance.setStateInformation(state.stateData.getData(), static_cast<int>(state.stateData.getSize()));
    const int programs = instance.getNumPrograms();
    // An out-of-range program is skipped: with 4 programs, 0 to 3 are set and 4 is not.
    if (state.currentProgram >= 0 && programs > 1 && state.currentProgram < programs)
        instance.setCurrentProgram(state.currentProgram);
    for (const auto& entry : state.parameters) {
        auto* parameter = findHostedParameter(instance, entry);
        if (parameter == nullptr) continue;
        // Values that already agree are not set again, which spares the plug-in and its listeners
        // needless change notifications.
        if (std::abs(parameter->getValue() - entry.value) > 1.0e-6f) parameter->setValueNotifyingHost(entry.value);
    }
    return pluginStateFingerprint(instance);
}

// Hashes the exact bits of every non-null parameter in order, automatable or not, and then the
// program, so paramHash also changes with the program. The preview shows the first six values
// only, rounded to six decimals; two states can share a preview and still differ in the hash.
std::string pluginStateFingerprint(juce::AudioProcessor& instance)
{
    std::uint64_t hash = kFnvOffsetBasis;
    std::string preview;
    int visited = 0;
    for (auto* parameter : instance.getParameters()) {
        if (parameter == nullptr) continue;
        const float value = parameter->getValue();
        hash = FnvFeedLittleEndian(hash, FloatBits(value));
        if (visited < 6) {
            char text[64];
            std::snprintf(text, sizeof text, "%.6f", static_cast<double>(value));
            if (!preview.empty()) preview += ',';
            preview += text;
        }
        ++visited;
    }
    const std::int32_t program = instance.getNumPrograms() > 1 ? instance.getCurrentProgram() : -1;
    hash = FnvFeedLittleEndian(hash, static_cast<std::uint32_t>(program));
    return "program=" + (program < 0 ? std::string("<none>") : std::to_string(program)) +
           ", paramCount=" + std::to_string(visited) + ", paramHash=" + Hex16(hash) + ", preview=[" + preview + "]";
}

// Empty input gives the unchanged offset basis, "0xcbf29ce484222325".
std::string hashTextHex(std::string_view bytes)
{
    return Hex16(Fnv1a(kFnvOffsetBasis, bytes.data(), bytes.size()));
}

} // namespace tonewell
