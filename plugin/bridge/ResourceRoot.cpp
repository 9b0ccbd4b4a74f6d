/*
 * Finds the folder that holds the UI files. resolveEditorResourceRoot turns the adapter's folder,
 * the module's folder and the working folder into an ordered list, locateResourceRoot walks it
 * after the environment override, and resolveRootCandidate tries the places around each entry
 * until isValidResourceRoot accepts one. An empty path means nothing was found, at every level.
 */
#include "plugin/bridge/ResourceRoot.h"

#include "storage/AppDataPaths.h"
#include "storage/StartupLog.h"

#include <dlfcn.h>

#include <system_error>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

bool entryExists(const fs::path& p)
{
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec)
        return false;
    if (fs::is_symlink(st)) {
        // A link counts as an entry; a dangling one too.
        return true;
    }
    return fs::exists(st);
}

bool isDirectoryFollowingLinks(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

fs::path workingFolder()
{
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path{} : cwd;
}

} // namespace

// Either mark is enough, so a root that has only the factory presets folder is accepted without an
// index.html.
bool isValidResourceRoot(const fs::path& root)
{
    if (root.empty() || !entryExists(root))
        return false;
    if (entryExists(root / "ui" / "index.html"))
        return true;
    return isDirectoryFollowingLinks(root / "ui" / "presets" / "factory");
}

// Nearest places come first. For "/opt/app/bin" it tries that folder, its own resources folders,
// then those in "/opt/app" and in "/opt". A trailing "/" makes parent_path return the same folder,
// so the search climbs one level less.
fs::path resolveRootCandidate(const fs::path& candidate)
{
    if (candidate.empty())
        return {};
    const fs::path p = candidate.parent_path();
    const fs::path g = p.parent_path();
    const fs::path tries[] = {
        candidate,
        candidate / "resources",
        candidate / "Resources",
        p / "resources",
        p / "Resources",
        g / "resources",
        g / "Resources",
    };
    for (const auto& t : tries) {
        if (isValidResourceRoot(t))
            return t;
    }
    return {};
}

// Each candidate is tried with all its surrounding places before the next, so list order is
// priority. An override that leads nowhere is not an error; the search simply goes on.
fs::path locateResourceRoot(const std::vector<fs::path>& candidates)
{
    const std::string env = GetEnvironmentVariableString(kResourceRootEnvironmentVariable);
    if (!env.empty()) {
        const fs::path e(env);
        fs::path r = resolveRootCandidate(e);
        if (r.empty())
            r = resolveRootCandidate(e / "assets");
        if (!r.empty())
            return r;
    }
    for (const auto& c : candidates) {
        fs::path r = resolveRootCandidate(c);
        if (!r.empty())
            return r;
    }
    const fs::path cwd = workingFolder();
    if (!cwd.empty())
        return resolveRootCandidate(cwd);
    return {};
}

fs::path currentModuleFile()
{
    Dl_info info{};
    // dladdr names the binary that contains this function, which for a plugin is the shared
    // library and not the host program. The link read below names the running executable instead,
    // so it serves only as a last resort.
    if (dladdr(reinterpret_cast<const void*>(&currentModuleFile), &info) != 0 && info.dli_fname != nullptr
        && info.dli_fname[0] != '\0') {
        std::error_code ec;
        fs::path p = fs::canonical(info.dli_fname, ec);
        if (!ec)
            return p;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : self;
}

fs::path resolveEditorResourceRoot(const fs::path& adapterRoot, const fs::path& moduleFile,
                                   const std::function<void(std::string_view)>& log)
{
    const auto write = [&](const std::string& line) {
        if (log)
            log(line);
        else
            StartupLog::Append(line);
    };
    const fs::path m = moduleFile.parent_path();
    const fs::path w = workingFolder();

    std::vector<fs::path> candidates;
    if (!adapterRoot.empty())
        candidates.push_back(adapterRoot);
    // Without this guard an empty module path would add a bare "resources", which resolves against
    // the working folder and would outrank later entries.
    if (!moduleFile.empty()) {
        // The parents of a candidate are searched too, so for a module in "/opt/app/bin" this
        // entry also reaches "/opt/app/resources".
        candidates.push_back(m / "resources");
        candidates.push_back(m / "Resources");
    }
    if (!w.empty()) {
        candidates.push_back(w / "resources");
        candidates.push_back(w / "Resources");
    }
    const fs::path r = locateResourceRoot(candidates);

    write("[PluginEditor] exe       : " + moduleFile.string());
    write("[PluginEditor] cwd       : " + w.string());
    write("[PluginEditor] adapter   : " + adapterRoot.string());
    write("[PluginEditor] resolved  : " + r.string());
    if (!r.empty()) {
        const fs::path index = r / "ui" / "index.html";
        write(std::string("[PluginEditor] index.html exists: ") + (entryExists(index) ? "YES" : "NO") + " ("
              + index.string() + ")");
    } else {
        write("[PluginEditor] WARNING: resource root NOT found \xE2\x80\x93 UI will show fallback");
    }
    return r;
}

} // namespace tonewell
