#include "plugin/adapter/UrlProtocolRegistration.h"

#include "platform/UserFolders.h"
#include "storage/FileUtilities.h"

#include <sstream>
#include <system_error>
#include <vector>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> AbsoluteEnvFolder(const char* name)
{
    const auto value = platform::GetEnv(name);
    if (value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value);
    return std::nullopt;
}

// Quoted Exec argument: inside double quotes the desktop-entry rules escape " ` $ and \,
// then the string-value level doubles every backslash again; % becomes %%.
std::string QuoteExecArgument(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        if (c == '\\')
            quoted += "\\\\\\";
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

} // namespace

std::optional<UrlSchemeFolders> DefaultUrlSchemeFolders()
{
    UrlSchemeFolders folders;
    try {
        folders.dataHome = platform::UserApplicationDataFolder();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (auto config = AbsoluteEnvFolder("XDG_CONFIG_HOME")) {
        folders.configHome = *config;
    } else if (auto home = AbsoluteEnvFolder("HOME")) {
        folders.configHome = *home / ".config";
    } else {
        return std::nullopt;
    }
    return folders;
}

std::optional<std::string> BuildUrlSchemeDesktopEntry(const fs::path& program)
{
    const std::string text = program.string();
    if (text.empty() || !program.is_absolute())
        return std::nullopt;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return std::nullopt;
    }
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Quillvane Guitar\n"
        << "Comment=Opens quillvane:// links in Quillvane Guitar\n"
        << "Exec=" << QuoteExecArgument(text) << " %u\n"
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "MimeType=x-scheme-handler/" << kUrlScheme << ";\n";
    return out.str();
}

std::string MergeSchemeIntoMimeApps(const std::string& existing)
{
    const std::string key = std::string("x-scheme-handler/") + kUrlScheme;
    const std::string entry = key + "=" + kUrlSchemeDesktopFile;
    std::vector<std::string> lines;
    {
        std::istringstream in(existing);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }

    bool inDefaults = false;
    bool placed = false;
    std::size_t defaultsEnd = std::string::npos; // index after the group's last line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string t = Trim(lines[i]);
        if (!t.empty() && t.front() == '[') {
            inDefaults = (t == "[Default Applications]");
            if (inDefaults)
                defaultsEnd = i + 1;
            continue;
        }
        if (!inDefaults)
            continue;
        if (!t.empty())
            defaultsEnd = i + 1;
        const auto eq = t.find('=');
        if (eq != std::string::npos && Trim(t.substr(0, eq)) == key) {
            lines[i] = entry;
            placed = true;
        }
    }
    if (!placed) {
        if (defaultsEnd == std::string::npos) {
            if (!lines.empty() && !Trim(lines.back()).empty())
                lines.emplace_back();
            lines.emplace_back("[Default Applications]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(defaultsEnd), entry);
        }
    }
    std::string merged;
    for (const auto& l : lines)
        merged += l + "\n";
    return merged;
}

bool RegisterUrlSchemeHandler(const fs::path& program, const UrlSchemeFolders& folders, std::string* error)
{
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    const auto entry = BuildUrlSchemeDesktopEntry(program);
    if (!entry)
        return fail("the program path cannot be used in a desktop entry");

    std::error_code ec;
    const fs::path applications = folders.dataHome / "applications";
    fs::create_directories(applications, ec);
    if (ec)
        return fail("cannot create " + applications.string() + ": " + ec.message());
    std::string why;
    if (!WriteTextFileAtomically(applications / kUrlSchemeDesktopFile, *entry, &why))
        return fail(why);

    fs::create_directories(folders.configHome, ec);
    if (ec)
        return fail("cannot create " + folders.configHome.string() + ": " + ec.message());
    const fs::path mimeApps = folders.configHome / "mimeapps.list";
    std::string existing;
    if (fs::exists(mimeApps, ec)) {
        const ByteBuffer bytes = ReadFileToString(mimeApps, &why);
        if (!why.empty())
            return fail(why);
        existing.assign(bytes.begin(), bytes.end());
    }
    const std::string merged = MergeSchemeIntoMimeApps(existing);
    if (merged == existing)
        return true;
    if (!WriteTextFileAtomically(mimeApps, merged, &why))
        return fail(why);
    return true;
}

} // namespace tonewell
