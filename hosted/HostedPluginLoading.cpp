/*
 * Loads a plug-in file into a node and turns a path into a running instance. A load hops to the
 * message thread, resolves the path to its bundle and may stop early to wait for a hand-over;
 * otherwise it finds descriptions by scan or cache, creates the instance, settles its buses and
 * swaps it in. Formats and cached descriptions are shared state behind one lock, while the
 * instance pointer has its own spin lock. State is applied before preparation. A wrapper around
 * JUCE's LV2 format lets the same path-based scan serve LV2 bundles.
 */
#include "hosted/JuceHostedPluginEffect.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "hosted/HostedPluginDescriptionCache.h"
#include "hosted/HostedPluginMessageThread.h"
#include "hosted/HostedPluginScanning.h"
#include "hosted/PluginFormatTable.h"

#if JUCE_PLUGINHOST_LV2
// lilv is compiled into the JUCE modules library with C linkage; only these few calls are
// needed to list the plug-ins a bundle folder declares.
extern "C" {
// These declarations must match lilv's own signatures: with C linkage the linker checks names
// only, so a wrong parameter type would build and then fail at run time.
struct LilvWorldImpl;
struct LilvNodeImpl;
struct LilvPluginImpl;
typedef struct LilvWorldImpl LilvWorld;
typedef struct LilvNodeImpl LilvNode;
typedef struct LilvPluginImpl LilvPlugin;
typedef void LilvPlugins;
typedef void LilvIter;
LilvWorld* lilv_world_new(void);
void lilv_world_free(LilvWorld* world);
LilvNode* lilv_new_file_uri(LilvWorld* world, const char* host, const char* path);
void lilv_node_free(LilvNode* value);
void lilv_world_load_bundle(LilvWorld* world, const LilvNode* bundle_uri);
const LilvPlugins* lilv_world_get_all_plugins(const LilvWorld* world);
LilvIter* lilv_plugins_begin(const LilvPlugins* collection);
const LilvPlugin* lilv_plugins_get(const LilvPlugins* collection, LilvIter* i);
LilvIter* lilv_plugins_next(const LilvPlugins* collection, LilvIter* i);
bool lilv_plugins_is_end(const LilvPlugins* collection, LilvIter* i);
const LilvNode* lilv_plugin_get_uri(const LilvPlugin* plugin);
const char* lilv_node_as_uri(const LilvNode* value);
}
#endif

namespace tonewell {

namespace {

// In C++20 u8string() yields char8_t text, which does not convert to std::string, so the bytes are
// copied over one by one. Separators stay as they are in the path.
std::string Utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// make_preferred() changes a path in place, hence the copy.
std::string PathText(const std::filesystem::path& path) { return Utf8(std::filesystem::path(path).make_preferred()); }

// A rate of 48000 becomes "48000.000000".
std::string SixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

juce::int64 Ticks() { return juce::Time::getHighResolutionTicks(); }

// Rounds to the nearest millisecond, so 0.0126 s gives 13.
long long Milliseconds(juce::int64 from, juce::int64 to) {
    return std::llround(juce::Time::highResolutionTicksToSeconds(to - from) * 1000.0);
}

#if JUCE_PLUGINHOST_LV2
// JUCE's LV2 format knows plug-ins by URI only. The node is given bundle folders (or a
// file inside one), so a bundle path is turned into the URIs its manifest declares and
// each is asked for by URI; everything else goes to JUCE unchanged.
class BundleAwareLV2Format : public juce::LV2PluginFormat {
public:
    void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& results,
                             const juce::String& fileOrIdentifier) override {
        const auto bundle = LV2BundleOf(fileOrIdentifier);
        if (bundle.empty()) {
            juce::LV2PluginFormat::findAllTypesForFile(results, fileOrIdentifier);
            return;
        }
        // An empty list, from a bundle that declares nothing or cannot be read, skips the loop and
        // leaves results untouched, which the loader sees as nothing found.
        const auto uris = PluginUrisInBundle(bundle);
        bool searchedParent = false;
        for (const auto& uri : uris) {
            // JUCE appends to results, so an unchanged size after the call means that it does not
            // know this URI yet.
            const int before = results.size();
            juce::LV2PluginFormat::findAllTypesForFile(results, uri);
            if (results.size() == before && !searchedParent) {
                // A bundle outside the default folders: let JUCE's world read its folder.
                searchedParent = true;
                // The parent folder is searched because an LV2 search path names folders that
                // contain bundles, not the bundles themselves. One search covers the whole bundle,
                // so later URIs are not searched for again.
                searchPathsForPlugins(juce::FileSearchPath(juce::String::fromUTF8(Utf8(bundle.parent_path()).c_str())),
                                      false, false);
                juce::LV2PluginFormat::findAllTypesForFile(results, uri);
            }
        }
    }

    // The loader also asks this with the description it chose, whose identifier is a URI rather
    // than a path; that case falls through to JUCE's own test.
    bool fileMightContainThisPluginType(const juce::String& fileOrIdentifier) override {
        return !LV2BundleOf(fileOrIdentifier).empty() ||
               juce::LV2PluginFormat::fileMightContainThisPluginType(fileOrIdentifier);
    }

private:
    // Returns the bundle folder, or an empty path when the text is not an LV2 bundle on disk. URIs
    // are not absolute paths, so they drop out at the first test and reach JUCE unchanged.
    static std::filesystem::path LV2BundleOf(const juce::String& text) {
        if (!juce::File::isAbsolutePath(text)) return {};
        const std::string utf8 = text.toStdString();
        // Building the path from a u8string makes it read the bytes as UTF-8; a plain std::string
        // would be read in the system code page on Windows.
        const auto root = ResolvePluginBundleRoot(std::filesystem::path(std::u8string(utf8.begin(), utf8.end())));
        std::error_code error;
        if (DetectPluginFormat(root) != kPluginFormatLv2 || !std::filesystem::is_directory(root, error)) return {};
        return root;
    }

    // Uses a lilv world of its own, into which just this bundle is loaded, so the list of all
    // plug-ins is the list of this bundle's plug-ins. The URIs are copied into JUCE strings
    // because lilv's text dies with the world.
    static juce::StringArray PluginUrisInBundle(const std::filesystem::path& bundle) {
        juce::StringArray uris;
        LilvWorld* world = lilv_world_new();
        if (world == nullptr) return uris;
        // lilv expects a bundle URI to end with a slash, which marks it as a folder.
        const std::string folder = Utf8(bundle) + "/";
        if (LilvNode* bundleUri = lilv_new_file_uri(world, nullptr, folder.c_str())) {
            lilv_world_load_bundle(world, bundleUri);
            const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
            for (LilvIter* it = lilv_plugins_begin(plugins); !lilv_plugins_is_end(plugins, it);
                 it = lilv_plugins_next(plugins, it)) {
                if (const LilvPlugin* plugin = lilv_plugins_get(plugins, it)) {
                    uris.add(juce::String::fromUTF8(lilv_node_as_uri(lilv_plugin_get_uri(plugin))));
                }
            }
            lilv_node_free(bundleUri);
        }
        lilv_world_free(world);
        return uris;
    }
};
#endif

} // namespace

// Tries layouts from most to least wanted: plain stereo, plain mono, the plug-in's own layout with
// stereo main buses, then its own layout unchanged. Returns false when there is no output to use,
// and the loader then rejects the plug-in.
bool NegotiatePluginBusLayout(juce::AudioPluginInstance& plugin) {
    const int inputBuses = plugin.getBusCount(true);
    const int outputBuses = plugin.getBusCount(false);
    if (outputBuses == 0) return false;

    // A layout must list exactly as many buses as the plug-in has. With a main input, a side-chain
    // input and one output, the plain stereo layout has one input bus against two and is refused
    // here, so the choice falls to the later attempts that start from the plug-in's own layout.
    const auto accept = [&](const juce::AudioProcessor::BusesLayout& layout) {
        if (layout.inputBuses.size() != inputBuses || layout.outputBuses.size() != outputBuses) return false;
        if (!plugin.checkBusesLayoutSupported(layout)) return false;
        return plugin.setBusesLayout(layout);
    };
    // A plug-in without input buses, such as an instrument, gets a layout with an output alone.
    const auto simple = [&](const juce::AudioChannelSet& set) {
        juce::AudioProcessor::BusesLayout layout;
        if (inputBuses >= 1) layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        return layout;
    };

    if (accept(simple(juce::AudioChannelSet::stereo()))) return true;
    if (accept(simple(juce::AudioChannelSet::mono()))) return true;
    // Starts from the current layout so that side-chain and extra output buses keep their channel
    // sets; bus 0 in each direction is the one replaced.
    auto mainsStereo = plugin.getBusesLayout();
    if (inputBuses > 0 && !mainsStereo.inputBuses.isEmpty()) {
        mainsStereo.inputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    }
    if (!mainsStereo.outputBuses.isEmpty()) mainsStereo.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    if (accept(mainsStereo)) return true;
    if (accept(plugin.getBusesLayout())) return true;

    // No attempt was accepted, so the plug-in stays in the layout it has. That is still usable if
    // its main output carries at least one channel; a disabled main output has size 0 and fails.
    const auto now = plugin.getBusesLayout();
    return !now.outputBuses.isEmpty() && now.outputBuses.getReference(0).size() >= 1;
}

// The flag is tested and set under the lock, so nodes sharing the list cannot register a format
// twice. The manager takes ownership of the raw pointers.
void JuceHostedPluginEffect::EnsureFormatsAdded() {
    const juce::ScopedLock hold(sharedFormats->lock);
    if (sharedFormats->formatsAdded) return;
    sharedFormats->formats.addFormat(new juce::VST3PluginFormat());
#if JUCE_PLUGINHOST_LV2
    sharedFormats->formats.addFormat(new BundleAwareLV2Format());
#endif
    sharedFormats->formatsAdded = true;
    LogLine("EnsureFormatsAdded registeredFormats=" + describeRegisteredFormats(sharedFormats->formats));
}

bool JuceHostedPluginEffect::LoadPluginFromPath(const std::filesystem::path& path) {
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager != nullptr && !manager->isThisTheMessageThread()) {
        // Capturing path by reference is sound because this call blocks until the work has run or
        // been dropped. The wait has no time limit, so a caller must not hold a lock that the
        // message thread needs.
        const auto result = CallOnMessageThreadAndWait([this, &path] { return LoadPluginOnMessageThread(path); });
        // An empty optional means the load never ran, which differs from a load that ran and
        // returned false. Nothing has been touched yet, so this branch records the error and does
        // not go through the clean-up of a failed load.
        if (!result.has_value()) {
            SetError("Plugin loading could not be scheduled on the UI thread. Please try again.", "thread-scheduling");
            return false;
        }
        return *result;
    }
    return LoadPluginOnMessageThread(path);
}

bool JuceHostedPluginEffect::LoadPluginOnMessageThread(const std::filesystem::path& requestedPath) {
    // A failed load also gives up the plug-in the node had before, so the node does not go on
    // playing one plug-in while reporting an error about another.
    const auto fail = [this](const std::string& message, const std::string& code) {
        SetError(message, code);
        ReleasePluginInstance();
        ClearPluginIdentity();
        return false;
    };

    EnsureFormatsAdded();

    const std::filesystem::path resolved = ResolvePluginBundleRoot(requestedPath);
    const std::string resolvedText = PathText(resolved);

    // True here means that the load is deferred: no instance exists until TakeInstanceFrom runs.
    // The resolved path is passed because the old node stored its path in that form, and the two
    // are compared for equality.
    if (TryAwaitHandOver(resolved)) return true;

    LogLine("LoadPluginFromPath begin path=" + resolvedText +
            ", pendingStateLength=" + std::to_string(pluginStateBase64.size()) +
            ", sampleRate=" + SixDecimals(sampleRate) + ", blockSize=" + std::to_string(maxBlockSize));

    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    const bool exists = !resolved.empty() && std::filesystem::exists(resolved, error) && !error;
    if (!exists) {
        return fail("Plugin file was not found: " + resolvedText + ". The plugin may have been moved or uninstalled.",
                    "file-not-found");
    }
    if (std::filesystem::is_directory(resolved, error) && !HasPluginBundleExtension(resolved)) {
        return fail(explainUnloadablePluginFile(resolved), "not-a-plugin-target");
    }

    const juce::int64 discoveryStart = Ticks();
    juce::int64 scanEnd = 0;
    juce::int64 createEnd = 0;
    bool fromCache = false;
    std::unique_ptr<juce::AudioPluginInstance> created;
    juce::PluginDescription chosen;
    juce::String juceError;
    {
        // Held through scanning and creation, since both use the shared formats. The results are
        // declared outside this scope so that the slower steps after it run without the lock.
        const juce::ScopedLock hold(sharedFormats->lock);
        auto& shared = *sharedFormats;
        HostedPluginDescriptionCache cache(shared.descriptionCache, shared.descriptionCacheLoaded);
        PluginScanContext context(shared.formats, juce::String::fromUTF8(Utf8(resolved).c_str()));
        fromCache = findPluginDescriptions(pluginFormat, resolved, context, &cache);

        if (context.found.isEmpty()) {
            const std::string hint = normalisePluginFormatName(
                !pluginFormat.empty() ? pluginFormat : std::string(PluginFormatId(DetectPluginFormat(resolved))));
            LogLine("LoadPluginFromPath scan failed path=" + resolvedText + ", formatHint='" + hint +
                    "', registeredFormats=" + describeRegisteredFormats(shared.formats) + ", bundlePayload=\n" +
                    context.scanLog.toString().toStdString());
            std::string message = explainUnloadablePluginFile(resolved);
            if (message.empty()) {
                message = "No loadable plugin was found at: " + resolvedText +
                          ". Check that it is a 64-bit plugin built for this platform. Supported formats: " +
                          supportedPluginFormatsText() + ".";
            }
            return fail(message, "scan-no-descriptions");
        }

        for (int i = 0; i < context.found.size(); ++i) {
            if (const auto* candidate = context.found[i]) {
                LogLine("LoadPluginFromPath candidate[" + std::to_string(i) + "] " +
                        describePluginDescription(*candidate));
            }
        }

        const juce::PluginDescription* selected = choosePluginDescription(context.found, pluginIdentifier);
        if (selected == nullptr) return fail("Plugin scan returned no selectable plugin descriptions", "scan-no-selection");
        if (isOwnProductPlugin(*selected)) {
            return fail("Quillvane Guitar cannot be loaded inside the hosted plugin slot. Please choose a different plugin.",
                        "plugin-blocked-self");
        }
        // Copied because selected points into context.found, which is destroyed at the end of this
        // scope.
        chosen = *selected;

        scanEnd = Ticks();
        // If no format matches, created stays null and juceError empty, which leads to the general
        // message about incompatibility below.
        juce::AudioPluginFormat* format = nullptr;
        for (int i = 0; i < shared.formats.getNumFormats(); ++i) {
            auto* candidate = shared.formats.getFormat(i);
            if (candidate != nullptr && candidate->getName() == chosen.pluginFormatName &&
                candidate->fileMightContainThisPluginType(chosen.fileOrIdentifier)) {
                format = candidate;
                break;
            }
        }
        if (format != nullptr) created = format->createInstanceFromDescription(chosen, sampleRate, maxBlockSize, juceError);

        if (created == nullptr && fromCache) {
            LogLine("LoadPluginFromPath cached description failed, rescanning path=" + resolvedText + ", juceError='" +
                    juceError.toStdString() + "'");
            // The entry must go before the retry, or the second run would find the same stale
            // description and repeat without end.
            cache.Remove(resolved);
            // The lock goes with this scope before the second run takes it again.
        }
    }
    if (created == nullptr && fromCache) return LoadPluginFromPath(requestedPath);
    createEnd = Ticks();

    if (created == nullptr) {
        LogLine("LoadPluginFromPath instantiate failed selected=" + describePluginDescription(chosen) +
                ", sampleRate=" + SixDecimals(sampleRate) + ", blockSize=" + std::to_string(maxBlockSize) +
                ", juceError='" + juceError.toStdString() + "'");
        std::string name = chosen.name.toStdString();
        if (name.empty()) name = Utf8(resolved.filename());
        std::string message = "Failed to open plugin '" + name + "'";
        if (juceError.isNotEmpty()) {
            message += ": " + juceError.toStdString();
        } else {
            message += ". The plugin may be incompatible with this host or built for a different architecture.";
        }
        return fail(message, "instantiate-failed");
    }

    // Checked while the new instance is still a local, before the node's own members change.
    if (!NegotiatePluginBusLayout(*created)) {
        const std::string name = created->getName().toStdString();
        LogLine("LoadPluginFromPath bus layout unsupported for plugin='" + name +
                "' inputBusCount=" + std::to_string(created->getBusCount(true)) +
                ", outputBusCount=" + std::to_string(created->getBusCount(false)));
        created.reset();
        return fail("Plugin '" + name + "' does not support a mono or stereo layout, so it cannot be used in the signal chain.",
                    "bus-layout-unsupported");
    }

    pluginDescription = chosen;
    pluginPath = resolved;
    pluginFormat = chosen.pluginFormatName.toStdString();
    pluginIdentifier = chosen.createIdentifierString().toStdString();
    // JUCE requires an editor to be deleted before its processor, so the editor goes first.
    ClosePluginEditor();
    ReleasePluginInstance();
    {
        // Creation is already done, so the spin lock covers little more than a pointer move. The
        // MIDI state is reset with it because notes held in the old plug-in mean nothing to the
        // new one.
        const juce::SpinLock::ScopedLockType hold(instanceLock);
        instance = std::move(created);
        midiState.Forget();
    }
    AttachPluginListeners();
    lastError.clear();
    lastErrorCode.clear();

    const std::string name = chosen.name.toStdString();
    // Format and identifier are reported on each successful load; an empty name, manufacturer or
    // stable id is skipped, so the receiver gets no blank value for it.
    if (runtimeConfigCallback) {
        runtimeConfigCallback("pluginFormat", pluginFormat);
        runtimeConfigCallback("pluginIdentifier", pluginIdentifier);
        if (!name.empty()) runtimeConfigCallback("pluginName", name);
        const std::string manufacturer = chosen.manufacturerName.toStdString();
        if (!manufacturer.empty()) runtimeConfigCallback("pluginManufacturer", manufacturer);
        const std::string stableId = makePluginStableId(chosen, resolved);
        if (!stableId.empty()) runtimeConfigCallback("pluginStableId", stableId);
    }
    LogLine("LoadPluginFromPath instantiated name=" + name + ", format=" + pluginFormat +
            ", identifier=" + pluginIdentifier);

    if (!pluginStateBase64.empty()) {
        LogLine("LoadPluginFromPath applying pending state length=" + std::to_string(pluginStateBase64.size()));
        ApplyPluginStateBase64(pluginStateBase64);
    }

    // The four spans adjoin, so they add up to the total apart from rounding: 120 + 340 + 15 + 25
    // gives 500. After a retry they cover the second run alone.
    const juce::int64 prepareStart = Ticks();
    PrepareLoadedPlugin();
    const juce::int64 prepareEnd = Ticks();
    LogLine("LoadPluginFromPath timings ms plugin=" + name + ", scan=" +
            std::to_string(Milliseconds(discoveryStart, scanEnd)) + (fromCache ? " (cached)" : "") +
            ", instantiate=" + std::to_string(Milliseconds(scanEnd, createEnd)) +
            ", busesAndState=" + std::to_string(Milliseconds(createEnd, prepareStart)) +
            ", prepare=" + std::to_string(Milliseconds(prepareStart, prepareEnd)) +
            ", total=" + std::to_string(Milliseconds(discoveryStart, prepareEnd)));
    return true;
}

} // namespace tonewell
