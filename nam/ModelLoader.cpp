/*
 * Turns a model file, or JSON already in memory, into a running DSP. A path is opened and read
 * under a size limit, parsed under depth and value-count limits, unpacked into a ModelData, and
 * handed to create_dsp, which checks the version, charges the memory budget and builds one model
 * or a set of polyphase phases. Limits are applied before the work they bound, so the order of the
 * steps matters. The version checkers are shared by the whole process behind a mutex, while the
 * nesting depth is kept per thread. Failures leave as exceptions, and descriptors and counters are
 * restored by scope objects.
 */
#include "nam/ModelLoader.h"

#include "nam/Limits.h"
#include "nam/ModelFootprint.h"
#include "nam/ModelRegistry.h"
#include "nam/PolyphaseOversampledDSP.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace nam {

namespace {

// The registered version checkers and the mutex that guards them. The list starts with the core
// checker and is only ever appended to, so it is never empty.
struct CheckerList {
    std::mutex mutex;
    std::vector<std::shared_ptr<IVersionSupportChecker>> checkers{std::make_shared<CoreVersionSupportChecker>()};
};

CheckerList& checker_list() {
    // Built on first use, which C++ makes thread-safe, so a checker can be registered even from
    // another file's static initializer.
    static CheckerList list;
    return list;
}

// Models nested inside models (containers, condition models) on this thread.
thread_local int g_nesting_depth = 0;

// Counts one level of model nesting for as long as it lives. Only the one-argument
// create_dsp_from_json opens it, so nested builds must go through that overload to be bounded.
struct NestingScope {
    NestingScope() {
        // Tested before the increment: when a constructor throws, its destructor does not run, and
        // a count already raised would stay raised on this thread.
        if (g_nesting_depth >= kMaxNestingDepth)
            throw std::runtime_error("Model file nests models too deeply");
        ++g_nesting_depth;
    }
    ~NestingScope() { --g_nesting_depth; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
};

// std::stoi's own message does not show the input, so the same exception type is thrown again with
// the whole version text. stoi stops at the first non-digit, so "5rc" gives 5, while an empty part
// throws std::invalid_argument.
int parse_version_part(const std::string& part, const std::string& text) {
    try {
        return std::stoi(part);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("Version string out of range: " + text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("Invalid version string: " + text);
    }
}

// An absent or null entry, or metadata that is not an object, gives nullopt. An entry of another
// type, such as a string, makes get<double> throw and so fails the load.
std::optional<double> metadata_value(const nlohmann::json& metadata, const char* key) {
    if (!metadata.is_object())
        return std::nullopt;
    const auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null())
        return std::nullopt;
    return it->get<double>();
}

// Builds the value like the library's own parser, refusing nesting bombs while parsing.
// Also counts values, so a small-looking file cannot grow a huge value tree.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    // The true lets the base class throw on a syntax error, which is why parse_model_text need not
    // look at sax_parse's result. The methods below hide the base ones rather than override them,
    // so the parser must be given a pointer to this type.
    explicit DepthLimitedSax(nlohmann::json& root) : json_sax_dom_parser(root, true) {}
    bool null() {
        count();
        return json_sax_dom_parser::null();
    }
    bool boolean(bool v) {
        count();
        return json_sax_dom_parser::boolean(v);
    }
    bool number_integer(nlohmann::json::number_integer_t v) {
        count();
        return json_sax_dom_parser::number_integer(v);
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) {
        count();
        return json_sax_dom_parser::number_unsigned(v);
    }
    bool number_float(nlohmann::json::number_float_t v, const std::string& text) {
        count();
        return json_sax_dom_parser::number_float(v, text);
    }
    bool string(std::string& v) {
        count();
        return json_sax_dom_parser::string(v);
    }
    bool binary(nlohmann::json::binary_t& v) {
        count();
        return json_sax_dom_parser::binary(v);
    }
    bool start_object(std::size_t n) {
        enter();
        return json_sax_dom_parser::start_object(n);
    }
    bool start_array(std::size_t n) {
        enter();
        return json_sax_dom_parser::start_array(n);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    // Scalars, arrays and objects count, keys do not: {"a":[1,2]} counts 4 values and reaches
    // depth 2.
    void count() {
        if (++values_ > kMaxModelJsonValues)
            throw std::runtime_error("Model file holds more than " + std::to_string(kMaxModelJsonValues) +
                                     " JSON values");
    }
    // Runs before the base class creates the array or object, so a refused level is never built.
    // The matching end call lowers the depth, so siblings do not add up.
    void enter() {
        count();
        if (++depth_ > kMaxJsonDepth)
            throw std::runtime_error("Model file nests JSON values too deeply");
    }
    int depth_ = 0;
    std::int64_t values_ = 0;
};

// Owns one descriptor and closes it on scope exit, so a throw after opening does not leak it. A
// negative value means nothing is owned.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Hands ownership to the caller; the -1 keeps the destructor from closing what was returned.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

} // namespace

void check_json_depth(const nlohmann::json& value, int max_depth) {
    // An explicit stack of nodes with the number of levels around each. It holds pointers into
    // value, which stays unchanged during the walk.
    std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured())
            continue;
        // A container occupies one level even when empty. With max_depth 1, [1] passes, but in
        // [[1]] the inner array is popped at depth 1 and 1 + 1 > 1 throws.
        if (depth + 1 > max_depth)
            throw std::runtime_error("Model file nests JSON values too deeply");
        for (const auto& child : *node)
            stack.emplace_back(&child, depth + 1);
    }
}

std::array<int, 3> parse_version(const std::string& text) {
    const auto first = text.find('.');
    const auto second = first == std::string::npos ? std::string::npos : text.find('.', first + 1);
    std::string major = text.substr(0, first);
    // With no second dot the count wraps to a huge number and substr clamps it to the end: "1.2"
    // gives minor "2" and an empty patch, which is then refused as invalid.
    std::string minor = first == std::string::npos ? std::string() : text.substr(first + 1, second - first - 1);
    std::string patch;
    if (second != std::string::npos) {
        patch = text.substr(second + 1);
        // Drops anything from the first newline on; without one, find returns npos and the patch
        // stays whole.
        patch = patch.substr(0, patch.find('\n'));
    }
    std::array<int, 3> v{parse_version_part(major, text), parse_version_part(minor, text),
                         parse_version_part(patch, text)};
    for (int part : v)
        if (part < 0)
            throw std::invalid_argument("Negative version component: " + text);
    return v;
}

// Three runs of digits joined by dots and nothing else ("0.5.0"). By hand rather than with
// std::regex, whose GCC 12 headers draw a false "may be used uninitialized" at -O1 under
// the sanitizers.
static bool IsThreePartVersion(const std::string& text) {
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        // The i++ steps over the dot on a match. The later i == start test refuses an empty run,
        // as in "1..2", and the final comparison refuses trailing text, as in "0.5.0-beta".
        if (part > 0 && (i >= text.size() || text[i++] != '.'))
            return false;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == start)
            return false;
    }
    return i == text.size();
}

int CoreVersionSupportChecker::check(const std::string& version) {
    // Needed before parse_version, which would accept trailing text and would throw on a malformed
    // string instead of answering 0.
    if (!IsThreePartVersion(version))
        return 0;
    const auto v = parse_version(version);
    const auto latest = parse_version("0.7.0");
    const auto earliest = parse_version("0.5.0");
    // std::array compares element by element, so this orders by major, then minor, then patch.
    // Examples for the whole method: "0.4.9" gives 0, "0.6.9" gives 2, "0.7.3" gives 1 and "0.8.0"
    // gives 0.
    if (v < earliest)
        return 0;
    if (v[0] > latest[0] || v[1] > latest[1])
        return 0;
    if (v[0] == latest[0] && v[1] == latest[1] && v[2] > latest[2])
        return 1;
    return 2;
}

void verify_config_version(const std::string& version) {
    int answer = 0;
    {
        auto& list = checker_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        // The highest answer wins, so an added checker can widen support but cannot withdraw what
        // another accepts. The mutex is held during the calls and is not recursive, so a checker
        // must not register another one from check.
        for (const auto& checker : list.checkers)
            answer = std::max(answer, checker->check(version));
    }
    if (answer == 0)
        throw std::runtime_error("Model config is an unsupported version " + version + ".");
    if (answer == 1)
        std::cerr << "Model config is a partially-supported version " << version << ". Continuing with partial support."
                  << std::endl;
}

void set_version_support_checker(std::shared_ptr<IVersionSupportChecker> checker) {
    // Refused here because verify_config_version dereferences each entry without a test.
    if (!checker)
        throw std::invalid_argument("version support checker cannot be null");
    auto& list = checker_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.checkers.push_back(std::move(checker));
}

std::vector<float> read_weights(const nlohmann::json& model) {
    const auto it = model.find("weights");
    if (it == model.end())
        throw std::runtime_error("Corrupted model file is missing weights.");
    return it->get<std::vector<float>>();
}

double read_sample_rate(const nlohmann::json& model) {
    if (!model.is_object())
        return -1.0;
    const auto it = model.find("sample_rate");
    if (it == model.end())
        return -1.0;
    const double rate = it->get<double>();
    // Zero or below names no rate: such a file loads as one without the member.
    if (rate <= 0)
        return -1.0;
    // Written as a negated range so that NaN, which fails every comparison, is refused too. A rate
    // of 4000 throws, 48000 is returned.
    if (!(rate >= kMinModelSampleRate && rate <= kMaxModelSampleRate)) {
        std::ostringstream text;
        text << "Model sample rate out of range: " << rate << " Hz (a model file may claim "
             << kMinModelSampleRate << " to " << kMaxModelSampleRate << " Hz)";
        throw std::runtime_error(text.str());
    }
    return rate;
}

namespace {

// Opens for reading and checks the kind and size; the descriptor is returned open.
int open_model_file(const std::filesystem::path& path, struct stat& info);

} // namespace

void check_model_file(const std::filesystem::path& path) {
    struct stat info {};
    // Opening does the checks; the descriptor is closed on return.
    const FileDescriptor fd(open_model_file(path, info));
}

std::string read_model_file(const std::filesystem::path& path) {
    struct stat info {};
    const FileDescriptor fd(open_model_file(path, info));
    const auto too_large = [] {
        return std::runtime_error("Model file is larger than " + std::to_string(kMaxModelFileBytes >> 20) + " MiB");
    };
    std::string text;
    // Only a hint that saves reallocations; open_model_file has already bounded st_size. The loop
    // reads until end of file, whatever the size was.
    text.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("Model file cannot be read: ") + std::strerror(errno));
        }
        // The file may grow while it is read.
        if (static_cast<std::int64_t>(text.size()) + n > kMaxModelFileBytes)
            throw too_large();
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

namespace {

int open_model_file(const std::filesystem::path& path, struct stat& info) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR)
            throw std::runtime_error("Config file doesn't exist!\n");
        throw std::runtime_error(std::string("Model file cannot be opened: ") + std::strerror(code));
    }
    // Asks about the open descriptor rather than the path, so the file checked is the one that
    // gets read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        throw std::runtime_error(std::string("Model file cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("Model file is not a regular file");
    if (info.st_size > kMaxModelFileBytes)
        throw std::runtime_error("Model file is larger than " + std::to_string(kMaxModelFileBytes >> 20) + " MiB");
    return fd.release();
}

} // namespace

nlohmann::json parse_model_text(const std::string& text) {
    nlohmann::json model;
    DepthLimitedSax sax(model);
    // strict = false: whatever follows the first value is not looked at.
    nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false, false);
    return model;
}

void check_model_footprint(const ModelData& data) {
    // Opened before the config is parsed, because parsing can build nested condition models whose
    // bytes must join the same count.
    ModelBudgetScope scope;
    auto config = find_config_parser(data.architecture, data.config, data.expected_sample_rate);
    charge_model(*config, static_cast<std::int64_t>(data.weights.size()));
}

std::unique_ptr<DSP> create_dsp_from_file(const std::filesystem::path& path) {
    ModelData scratch;
    return load_model_file(path, scratch, DSPLoadOptions{});
}

std::unique_ptr<DSP> create_dsp_from_file(const std::filesystem::path& path, ModelData& out) {
    return load_model_file(path, out, DSPLoadOptions{});
}

std::unique_ptr<DSP> create_dsp_from_file(const std::filesystem::path& path, const DSPLoadOptions& options) {
    ModelData scratch;
    return load_model_file(path, scratch, options);
}

std::unique_ptr<DSP> load_model_file(const std::filesystem::path& path, ModelData& out, const DSPLoadOptions& options) {
    const nlohmann::json model = parse_model_text(read_model_file(path));
    return parse_model_json(model, out, options);
}

std::unique_ptr<DSP> create_dsp_from_json(const nlohmann::json& model) {
    // The scope lasts through the build, so models created further down see the raised depth.
    NestingScope scope;
    ModelData scratch;
    return parse_model_json(model, scratch, DSPLoadOptions{});
}

std::unique_ptr<DSP> create_dsp_from_json(const nlohmann::json& model, ModelData& out) {
    return parse_model_json(model, out, DSPLoadOptions{});
}

std::unique_ptr<DSP> create_dsp_from_json(const nlohmann::json& model, const DSPLoadOptions& options) {
    ModelData scratch;
    return parse_model_json(model, scratch, options);
}

std::unique_ptr<DSP> parse_model_json(const nlohmann::json& model, ModelData& out, const DSPLoadOptions& options) {
    // Repeated for callers that pass JSON not parsed here, and done first because copying a
    // nlohmann value, as for config below, recurses.
    check_json_depth(model);
    const std::string version = model.at("version").get<std::string>();
    verify_config_version(version);
    std::string architecture = model.at("architecture").get<std::string>();
    nlohmann::json config = model.at("config");
    std::vector<float> weights = read_weights(model);
    // The required members were read into locals first, so a missing one throws before out is
    // touched. Later steps can still throw, so out is meaningful only after a normal return.
    out.version = version;
    out.architecture = std::move(architecture);
    out.config = std::move(config);
    const auto meta = model.find("metadata");
    out.metadata = meta == model.end() ? nlohmann::json() : *meta;
    out.weights = std::move(weights);
    out.expected_sample_rate = read_sample_rate(model);
    // Passed by value, so out keeps its weights for the caller while create_dsp consumes its own
    // copy.
    return create_dsp(out, options);
}

std::unique_ptr<DSP> create_dsp(ModelData data, const DSPLoadOptions& options) {
    if (options.oversampleFactor < 1)
        throw std::invalid_argument("DSPLoadOptions::oversampleFactor must be >= 1.");
    // Checked here as well, since create_dsp can be called directly with a ModelData that never
    // passed through parse_model_json.
    verify_config_version(data.version);
    // Read before anything is built, so a mistyped entry fails early. An absent one leaves the
    // model's own setting alone.
    std::optional<double> loudness, input_level, output_level;
    if (!data.metadata.is_null()) {
        loudness = metadata_value(data.metadata, "loudness");
        input_level = metadata_value(data.metadata, "input_level_dbu");
        output_level = metadata_value(data.metadata, "output_level_dbu");
    }
    auto apply_metadata = [&](DSP& model) {
        if (loudness)
            model.set_loudness(*loudness);
        if (input_level)
            model.set_input_level(*input_level);
        if (output_level)
            model.set_output_level(*output_level);
    };
    // Polyphase needs a known rate, because the wrapper's rate is a multiple of it. If one
    // condition fails, a single model is built and the factor has no further effect.
    const bool wrap = options.oversampleFactor >= 2 && data.expected_sample_rate > 0 && options.oversampleMode != 1 &&
                      (data.architecture == "WaveNet" || data.architecture == "SlimmableContainer");
    // One count for the whole file: nested models built below add theirs to it.
    ModelBudgetScope budget;
    // Taken now because the single-model path moves the weights away.
    const auto weight_count = static_cast<std::int64_t>(data.weights.size());
    if (!wrap) {
        auto config = find_config_parser(data.architecture, data.config, data.expected_sample_rate);
        charge_model(*config, weight_count);
        auto model = config->create(std::move(data.weights), data.expected_sample_rate);
        apply_metadata(*model);
        model->prewarm();
        return model;
    }
    // The upper bound applies only when phases are really built.
    check_dimension("oversampleFactor", options.oversampleFactor, 1, 64);
    // Every phase holds its own copy: all of them are counted before the first is built.
    charge_model(*find_config_parser(data.architecture, data.config, data.expected_sample_rate), weight_count,
                 options.oversampleFactor);
    std::vector<std::unique_ptr<DSP>> phases;
    for (int i = 0; i < options.oversampleFactor; ++i) {
        auto config = find_config_parser(data.architecture, data.config, data.expected_sample_rate);
        // The weights are not moved here, because the next phase needs the same list.
        auto model = config->create(data.weights, data.expected_sample_rate);
        apply_metadata(*model);
        model->prewarm();
        phases.push_back(std::move(model));
    }
    // The wrapper is given the multiplied rate: a 48000 Hz WaveNet with factor 2 becomes two
    // phases and 96000 Hz.
    return std::make_unique<PolyphaseOversampledDSP>(
        std::move(phases), data.expected_sample_rate * options.oversampleFactor, options.polyphaseThreadCount);
}

std::unique_ptr<DSP> create_dsp_default(ModelData data) { return create_dsp(std::move(data), DSPLoadOptions{}); }

} // namespace nam
