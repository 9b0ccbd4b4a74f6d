// The adapter's two file dialogs. On this platform both use JUCE's asynchronous chooser on
// the message thread, so neither blocks the editor; results always arrive on the message
// thread and are dropped when the adapter has gone.

#include "plugin/adapter/FileDialogFilters.h"
#include "hosted/PluginFormatTable.h"
#include "plugin/adapter/PluginProcessorAdapter.h"

#include <algorithm>
#include <cctype>

namespace tonewell {
namespace {

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string OpenDialogPatterns(BrowseFileType type)
{
    switch (type) {
    case BrowseFileType::NamModel: return "*.nam";
    case BrowseFileType::ImpulseResponse: return "*.wav;*.aiff;*.aif;*.flac";
    case BrowseFileType::Json: return "*.json";
    case BrowseFileType::Image: return "*.png;*.jpg;*.jpeg;*.svg";
    case BrowseFileType::Audio: return "*.wav;*.mp3;*.flac;*.ogg;*.aiff;*.aif";
    case BrowseFileType::PresetArchive: return "*.quillvane.preset;*.quillvane.presets;*.zip";
    case BrowseFileType::Plugin: return PluginFileWildcard();
    case BrowseFileType::Folder: return "*.*";
    case BrowseFileType::AnyFile: return "*.*";
    }
    return "*.*";
}

SaveDialogFilter SaveDialogFilterFor(BrowseFileType type, const std::string& suggestedName)
{
    switch (type) {
    case BrowseFileType::Json: return {"JSON Files", "*.json", "json"};
    case BrowseFileType::Audio: return {"WAV Files", "*.wav", "wav"};
    case BrowseFileType::PresetArchive: {
        std::string lower = suggestedName;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
            return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
        });
        if (EndsWith(lower, ".quillvane.presets"))
            return {"Preset Archives", "*.quillvane.presets", "quillvane.presets"};
        if (EndsWith(lower, ".zip"))
            return {"ZIP Archives", "*.zip", "zip"};
        return {"Preset Archive", "*.quillvane.preset", "quillvane.preset"};
    }
    default: return {"All Files", "*.*", ""};
    }
}

void PluginProcessorAdapter::BrowseFileAsync(BrowseFileType type, const std::string& title, BrowseCallback callback)
{
    if (!IsMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr) {
        juce::WeakReference<PluginProcessorAdapter> weak(this);
        juce::MessageManager::callAsync([weak, type, title, callback = std::move(callback)]() mutable {
            if (auto* adapter = weak.get())
                adapter->BrowseFileAsync(type, title, std::move(callback));
        });
        return;
    }
    if (activeFileChooser_ != nullptr) {
        if (callback)
            callback(BrowseFileResult{});
        return;
    }
    activeFileChooser_ = std::make_unique<juce::FileChooser>(juce::String::fromUTF8(title.c_str()), juce::File(),
                                                             juce::String(OpenDialogPatterns(type)));
    const bool folder = type == BrowseFileType::Folder;
    const int flags = juce::FileBrowserComponent::openMode
        | (folder ? juce::FileBrowserComponent::canSelectDirectories : juce::FileBrowserComponent::canSelectFiles);
    juce::WeakReference<PluginProcessorAdapter> weak(this);
    activeFileChooser_->launchAsync(flags, [weak, type, callback = std::move(callback)](const juce::FileChooser& chooser) {
        auto* adapter = weak.get();
        if (adapter == nullptr)
            return;
        const juce::File chosen = chooser.getResult();
        // The chooser must not be deleted inside its own callback: defer it.
        juce::MessageManager::callAsync([weak] {
            if (auto* a = weak.get())
                a->activeFileChooser_.reset();
        });
        BrowseFileResult result;
        const bool file = chosen.existsAsFile();
        const bool dir = chosen.isDirectory();
        if (file || (dir && (type == BrowseFileType::Plugin || type == BrowseFileType::Folder))) {
            result.success = true;
            result.path = std::filesystem::u8path(chosen.getFullPathName().toStdString());
        }
        if (callback)
            callback(result);
    });
}

void PluginProcessorAdapter::SaveFileAsync(BrowseFileType type, const std::string& title,
                                           const std::string& suggestedName, BrowseCallback callback)
{
    juce::WeakReference<PluginProcessorAdapter> weak(this);
    const SaveDialogFilter filter = SaveDialogFilterFor(type, suggestedName);
    juce::MessageManager::callAsync([weak, filter, title, suggestedName, callback = std::move(callback)]() mutable {
        auto* adapter = weak.get();
        if (adapter == nullptr)
            return;
        // The adapter owns each save dialog's chooser until its result has arrived, so
        // several may be open at once and none outlives the adapter.
        auto owned = std::make_unique<juce::FileChooser>(
            juce::String::fromUTF8(title.c_str()),
            juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                .getChildFile(juce::File::createLegalFileName(juce::String::fromUTF8(suggestedName.c_str()))),
            juce::String(filter.pattern));
        const int flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
            | juce::FileBrowserComponent::warnAboutOverwriting;
        juce::FileChooser* chooser = owned.get();
        adapter->saveChoosers_.push_back(std::move(owned));
        chooser->launchAsync(flags, [weak, chooser, filter, callback = std::move(callback)](const juce::FileChooser& fc) {
            // The chooser is still running this callback: it goes on the next message.
            juce::MessageManager::callAsync([weak, chooser] {
                if (auto* a = weak.get())
                    a->releaseSaveChooser(chooser);
            });
            if (weak.get() == nullptr || !callback)
                return;
            BrowseFileResult result;
            juce::File chosen = fc.getResult();
            if (chosen != juce::File()) {
                if (!filter.defaultExtension.empty() && !chosen.getFileName().contains("."))
                    chosen = chosen.withFileExtension(filter.defaultExtension);
                result.success = true;
                result.path = std::filesystem::u8path(chosen.getFullPathName().toStdString());
            }
            callback(result);
        });
    });
}

void PluginProcessorAdapter::releaseSaveChooser(const juce::FileChooser* chooser)
{
    const auto it = std::find_if(saveChoosers_.begin(), saveChoosers_.end(),
                                 [chooser](const auto& owned) { return owned.get() == chooser; });
    if (it != saveChoosers_.end())
        saveChoosers_.erase(it);
}

} // namespace tonewell
