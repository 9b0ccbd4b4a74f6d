/*
 * Collects the helpers for replacing files atomically, hashing, Base64, random ids, time stamps,
 * level conversion and bar counting. JSON is turned into text and passed down to
 * WriteFileAtomically, which fills a temporary sibling, flushes it and renames it onto the target.
 * Temporary names and ids both draw on FillRandom, whose source can be swapped for the whole
 * process. The hash functions share Fnv1aUpdate and ToHexString and differ in their input and
 * padding. The only state kept between calls is the name counter and the random source, both
 * atomic.
 */
#include "storage/FileUtilities.h"

#include "platform/FileSystemOps.h"
#include "storage/AppDataPaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_tempNameCounter{0};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what has arrived. On false the buffer may be partly filled.
bool KernelRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::atomic<RandomBytesSource> g_randomSource{&KernelRandomBytes};

void FillRandom(void* buffer, std::size_t size) {
    RandomBytesSource source = g_randomSource.load();
    if (source != nullptr && source(buffer, size)) {
        return;
    }
    // The kernel call can only fail on very old kernels or in odd sandboxes; the standard
    // random device reads the same entropy pool through another door.
    std::random_device device;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Each 32-bit draw supplies four bytes, lowest first. For a size of 6 the second draw fills
    // only bytes 4 and 5; the inner bound keeps the rest from running past the buffer.
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t v = device();
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) {
            out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
}

// The steady clock does not jump when the system time is changed, which the retry deadline in
// WriteFileAtomically relies on.
std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// write may accept only part of the data, so the loop resumes after the bytes taken and repeats a
// call interrupted by a signal. An empty view succeeds without any call.
bool WriteAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when what it points
// to is gone.
bool EntryExists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void SyncParent(const fs::path& target) {
    // The rename is already done; a failed folder flush cannot be undone, only lowers
    // the durability of this one write.
    (void)platform::SyncDirectory(target.parent_path());
}

// A move that claims success while the temporary file is still there did not happen.
int CheckedMove(int code, const fs::path& temp) {
    if (code == 0 && EntryExists(temp)) {
        // EIO replaces the reported success, so the caller handles this like a move that failed by
        // itself.
        return EIO;
    }
    return code;
}

std::string FormatTime(const char* format, bool utc) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // The _r variants fill a local structure instead of a shared static one, so calls from several
    // threads do not overwrite each other.
    if (utc) {
        gmtime_r(&now, &parts);
    } else {
        localtime_r(&now, &parts);
    }
    char buffer[40];
    // strftime returns 0 when the text does not fit, which would give an empty string. The two
    // formats used here need 20 and 19 characters.
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both the standard and the URL-safe alphabet are accepted, so '-' and '_' decode like '+' and
    // '/'. The encoder writes only the standard one.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Returns the previous source so that a caller can put it back later. Null selects the kernel
// source, so the stored pointer is never null.
RandomBytesSource SetRandomBytesSource(RandomBytesSource source) {
    return g_randomSource.exchange(source == nullptr ? &KernelRandomBytes : source);
}

ByteBuffer ReadFileToString(const fs::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return {};
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure, so this check also keeps a negative size from reaching the buffer
    // allocation.
    if (size <= 0) {
        return {};
    }
    ByteBuffer buffer(static_cast<std::size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(reinterpret_cast<char*>(buffer.data()), size);
    std::streamsize got = in.gcount();
    // The file can shrink between the size query and the read. The buffer is then cut to the bytes
    // that arrived and still returned, with the shortfall described in error.
    if (got < size) {
        buffer.resize(static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
        if (error != nullptr) {
            *error = "short read: " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
        }
    }
    return buffer;
}

// The name lies in the target's own folder because a rename is atomic only within one file system.
fs::path MakeTempSiblingPath(const fs::path& target) {
    std::uint32_t r[2] = {0, 0};
    FillRandom(r, sizeof r);
    std::uint64_t a = (static_cast<std::uint64_t>(r[0]) << 32) ^ r[1];
    // The multiplier is odd, so different counter values give different products. Two calls in
    // this process that drew the same random bits at the same clock reading would still get
    // different names.
    std::uint64_t product = g_tempNameCounter.fetch_add(1) * 0x9e3779b97f4a7c15ULL;
    std::uint64_t mix = a ^ product ^ static_cast<std::uint64_t>(MonotonicNs());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".";
    for (int i = 0; i < 12; ++i) {
        // The lowest four bits come first: a mix ending in 5a3 starts the name with ".3a5". Twelve
        // digits use the low 48 bits.
        name.push_back(kHex[(mix >> (4 * i)) & 0xF]);
    }
    name += ".tmp";
    return target.parent_path() / name;
}

bool FileContentEquals(const fs::path& path, ByteView bytes) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    // Comparing sizes first avoids reading the file in the common case of a difference.
    if (ec || size != bytes.size()) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    constexpr std::size_t kChunk = 262144;
    // The buffer is no larger than the content, up to the chunk limit, and has at least one byte
    // even for empty content.
    std::vector<char> chunk(std::min<std::size_t>(kChunk, std::max<std::size_t>(bytes.size(), 1)));
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t want = std::min(chunk.size(), bytes.size() - offset);
        in.read(chunk.data(), static_cast<std::streamsize>(want));
        if (static_cast<std::size_t>(in.gcount()) != want) {
            return false;
        }
        if (!std::equal(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(want),
                        reinterpret_cast<const char*>(bytes.data() + offset))) {
            return false;
        }
        offset += want;
    }
    char extra;
    // One more read must find nothing. It catches a file that grew after its size was taken.
    in.read(&extra, 1);
    return in.gcount() == 0;
}

// The target is never opened for writing, so a reader sees either the old content or the complete
// new one. Success means that the target holds the bytes, even if another writer put them there.
// The target's folder must already exist.
bool WriteFileAtomically(const fs::path& target, ByteView bytes, std::string* error) {
    auto fail = [error](std::string text) {
        if (error != nullptr) *error = std::move(text);
        return false;
    };
    try {
        const fs::path temp = MakeTempSiblingPath(target);
        // O_EXCL makes the open fail on an existing name, so a file belonging to another writer is
        // never overwritten.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            return fail("could not create a temporary file beside the target");
        }
        // A replaced file keeps its permission bits: a private file stays private.
        struct stat targetInfo {};
        // Without an existing regular file the temporary one keeps its creation mode, 0666 less
        // the umask.
        if (::stat(target.c_str(), &targetInfo) == 0 && S_ISREG(targetInfo.st_mode)) {
            (void)::fchmod(fd, targetInfo.st_mode & 07777);
        }
        // The data must be on disk before the rename, or a power cut can leave an empty
        // target behind a completed rename.
        bool written = WriteAll(fd, bytes) && platform::SyncFile(fd) == 0;
        // The descriptor is closed even after a failed write, and a failing close counts as a
        // failed write because it can report a late error.
        bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            ::unlink(temp.c_str());
            return fail("could not write the temporary file");
        }
        platform::BeforeMoveHook(temp, target);

        const std::int64_t deadline = MonotonicNs() + 2000000000LL;
        // The pause doubles from 1 ms up to 50 ms: 1, 2, 4, 8, 16, 32, 50, 50. The two-second
        // deadline is checked after an attempt, so at least one is made.
        int pauseMs = 1;
        int code = 0;
        while (true) {
            code = CheckedMove(platform::MoveNoReplace(temp, target), temp);
            if (code == 0) {
                SyncParent(target);
                return true;
            }
            if (platform::ClassifyMoveError(code) == platform::MoveErrorClass::TargetExists) {
                // Identical content needs no replacement: the target stays untouched and the
                // temporary file is dropped.
                if (FileContentEquals(target, bytes)) {
                    ::unlink(temp.c_str());
                    return true;
                }
                code = CheckedMove(platform::MoveReplace(temp, target), temp);
                if (code == 0) {
                    SyncParent(target);
                    return true;
                }
            }
            // Even after a failed move the target may hold the wanted bytes, for instance when
            // another process has just written the same content. That counts as success.
            if (FileContentEquals(target, bytes)) {
                ::unlink(temp.c_str());
                return true;
            }
            // Only errors classed as Retry are worth waiting for; others end the loop at once, and
            // code carries the last one into the message.
            if (platform::ClassifyMoveError(code) != platform::MoveErrorClass::Retry) {
                break;
            }
            if (MonotonicNs() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            pauseMs = std::min(pauseMs * 2, 50);
        }
        ::unlink(temp.c_str());
        return fail("could not replace the target: " + platform::SystemErrorMessage(code));
    } catch (const std::exception& e) {
        return fail(std::string("could not write the temporary file: ") + e.what());
    }
}

bool WriteTextFileAtomically(const fs::path& target, std::string_view text, std::string* error) {
    return WriteFileAtomically(target, AsBytes(text), error);
}

bool WriteJsonFileReporting(const fs::path& path, const nlohmann::json& value, std::string* error) {
    try {
        if (path.has_parent_path()) {
            EnsureDirectory(path.parent_path());
        }
        // The strict handler throws on text that is not valid UTF-8. This happens before the
        // target is touched, and the catch below turns it into false.
        std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        return WriteTextFileAtomically(path, text, error);
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
}

void WriteJsonFile(const fs::path& path, const nlohmann::json& value) {
    (void)WriteJsonFileReporting(path, value, nullptr);
}

// The state is carried by the caller, so feeding data in blocks gives the same hash as feeding it
// whole. The XOR must come before the multiplication; the other order is a different hash.
void Fnv1aUpdate(std::uint64_t& state, ByteView bytes) {
    for (std::uint8_t b : bytes) {
        state ^= b;
        state *= kFnvPrime;
    }
}

std::string ToHexString(std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The loop below would produce no digit for zero.
    if (value == 0) return "0";
    std::string out;
    while (value != 0) {
        out.push_back(kHex[value & 0xF]);
        value >>= 4;
    }
    // Digits are collected lowest first: 0x1f yields "f1", which is turned into "1f". There are no
    // leading zeros.
    std::reverse(out.begin(), out.end());
    return out;
}

std::string HashStringFnv1a(ByteView bytes) {
    std::uint64_t h = kFnvOffsetBasis;
    Fnv1aUpdate(h, bytes);
    return ToHexString(h);
}

std::string HashFileFnv1a(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        // A file that cannot be opened gives an empty string, which differs from an empty file:
        // that one gives the hash of no bytes.
        return {};
    }
    std::uint64_t h = kFnvOffsetBasis;
    char block[4096];
    while (true) {
        in.read(block, sizeof block);
        // The last block is usually shorter than the buffer, so only the bytes counted here are
        // hashed. The read after it gets nothing and ends the loop.
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        Fnv1aUpdate(h, ByteView(reinterpret_cast<const std::uint8_t*>(block), static_cast<std::size_t>(n)));
    }
    return ToHexString(h);
}

std::string HashToHexId(std::string_view text) {
    std::uint64_t h = kFnvOffsetBasis;
    Fnv1aUpdate(h, AsBytes(text));
    std::string hex = ToHexString(h);
    // Pads to 16 digits so that ids have a fixed length of 18 characters: a hash of 0xabc becomes
    // "0x0000000000000abc".
    return "0x" + std::string(16 - hex.size(), '0') + hex;
}

std::string Base64Encode(ByteView bytes) {
    std::string out;
    // Rounds up to whole groups of three bytes: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters,
    // padding included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // A single byte fills two characters, the second with four zero bits at its end. The byte 0x4D
    // gives the values 19 and 16, hence "TQ==".
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Whitespace is skipped, the first '=' ends the input, and any other foreign character discards
// the whole result. Missing padding is accepted.
ByteBuffer Base64Decode(std::string_view text) {
    ByteBuffer out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (IsSpace(c)) continue;
        if (c == '=') break;
        int v = Base64Value(c);
        if (v < 0) return {};
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // A byte is taken as soon as eight bits are waiting. For "TQ" the accumulator is 19 * 64 +
        // 16 = 1232 with 12 bits; shifting by the 4 left over gives 77, or 0x4D. Leftover bits at
        // the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string MakeRandomId() {
    std::uint8_t b[16];
    FillRandom(b, sizeof b);
    // These two lines set the version and variant bits of a version 4 UUID and keep the other bits
    // random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in the next line.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the usual 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xF]);
    }
    return out;
}

std::string MakeUserId() { return "user-" + MakeRandomId(); }

std::string FormatUtcTimestamp() { return FormatTime("%Y-%m-%dT%H:%M:%SZ", true); }
std::string FormatLocalTimestamp() { return FormatTime("%Y-%m-%d %H:%M:%S", false); }

double AmplitudeToDb(double amplitude) {
    // The floor joins the curve without a step, since 20 * log10(1e-6) is -120. Zero, negative
    // values and NaN fail the comparison and also give -120.
    return amplitude > 1e-6 ? 20.0 * std::log10(amplitude) : -120.0;
}

double DbToAmplitude(double db) {
    // Minus infinity and NaN give silence, so neither reaches the gain arithmetic of a caller.
    return std::isfinite(db) ? std::pow(10.0, db * 0.05) : 0.0;
}

double ClampDouble(double value, double low, double high) {
    // The upper bound is applied last, so it wins when low is greater than high. NaN passes
    // through unchanged.
    return std::min(std::max(value, low), high);
}

std::uint64_t BarCountForSamples(std::uint64_t samples, double sampleRate, double bpm, int beatsPerBar,
                                 int beatUnit) {
    if (samples == 0) return 1;
    double unit = beatUnit < 2 ? 1.0 : static_cast<double>(beatUnit);
    double beats = beatsPerBar < 2 ? 1.0 : static_cast<double>(beatsPerBar);
    double tempo = bpm < 1.0 || !std::isfinite(bpm) ? 1.0 : bpm;
    double samplesPerBar = (4.0 / unit) * (60.0 / tempo) * sampleRate * beats;
    // Written as a negated comparison so that NaN is caught together with zero and negative
    // lengths, for example from a sample rate of 0.
    if (!(samplesPerBar > 0.0) || !std::isfinite(samplesPerBar)) return 1;
    double bars = static_cast<double>(samples) / samplesPerBar;
    if (bars < 1.0) bars = 1.0;
    double rounded = std::round(bars);
    // Converting a double beyond the 64-bit range is undefined, so the result is capped shortly
    // before that limit.
    if (rounded >= 1.8e19) return UINT64_MAX;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rounded));
}

} // namespace tonewell
