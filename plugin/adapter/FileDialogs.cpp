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

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bytes from 0x80 up are left as they are, so multi-byte UTF-8 characters survive. Taking the byte
// as unsigned char matters: tolower is undefined for negative values other than EOF.
std::string AsciiLower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return text;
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
    // Reached only by a value outside the listed kinds. The switch has no default, so a compiler's
    // switch warning can point out a newly added kind.
    return "*.*";
}

SaveDialogFilter SaveDialogFilterFor(BrowseFileType type, const std::string& suggestedName)
{
    switch (type) {
    case BrowseFileType::Json: return {"JSON Files", "*.json", "json"};
    case BrowseFileType::Audio: return {"WAV Files", "*.wav", "wav"};
    case BrowseFileType::PresetArchive: {
        // Lowered only for the comparison: "Live.ZIP" selects the ZIP filter, and a name with
        // neither ending, such as "Live", falls through to the single preset filter.
        const std::string lower = AsciiLower(suggestedName);
        if (EndsWith(lower, ".quillvane.presets"))
            return {"Preset Archives", "*.quillvane.presets", "quillvane.presets"};
        if (EndsWith(lower, ".zip"))
            return {"ZIP Archives", "*.zip", "zip"};
        return {"Preset Archive", "*.quillvane.preset", "quillvane.preset"};
    }
    // With an empty default extension, WithDefaultExtension returns the name unchanged.
    default: return {"All Files", "*.*", ""};
    }
}

BrowseFileResult OpenDialogResult(BrowseFileType type, const std::filesystem::path& chosen)
{
    BrowseFileResult result;
    if (chosen.empty())
        return result;
    // The error_code overloads report a failed lookup as false instead of throwing, so an
    // unreadable path counts as nothing chosen.
    std::error_code ec;
    const bool exists = std::filesystem::exists(chosen, ec);
    const bool folder = exists && std::filesystem::is_directory(chosen, ec);
    if (exists && (!folder || OpenDialogTakesFolders(type))) {
        result.success = true;
        result.path = chosen;
    }
    return result;
}

bool OpenDialogTakesFolders(BrowseFileType type)
{
    return type == BrowseFileType::Folder || type == BrowseFileType::Plugin;
}

// With the extension "wav", "Take 2" becomes "Take 2.wav" and "TAKE.WAV" stays as typed. An empty
// name stays empty rather than turning into a bare extension.
std::string WithDefaultExtension(const std::string& fileName, const SaveDialogFilter& filter)
{
    if (filter.defaultExtension.empty() || fileName.empty())
        return fileName;
    const std::string ending = "." + filter.defaultExtension;
    if (EndsWith(AsciiLower(fileName), AsciiLower(ending)))
        return fileName;
    return fileName + ending;
}

// Called off the message thread, it posts itself there and returns at once. The weak reference
// makes the posted call do nothing if the adapter has been destroyed by then.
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
    // One open dialog at a time. A second request gets the same empty result as a cancelled
    // dialog, and gets it before this call returns.
    if (activeFileChooser_ != nullptr) {
        if (callback)
            callback(BrowseFileResult{});
        return;
    }
    activeFileChooser_ = std::make_unique<juce::FileChooser>(juce::String::fromUTF8(title.c_str()), juce::File(),
                                                             juce::String(OpenDialogPatterns(type)));
    // A plug-in bundle (VST3, LV2) is a folder: its dialog takes folders and files alike.
    const int flags = juce::FileBrowserComponent::openMode
        | (type == BrowseFileType::Folder ? juce::FileBrowserComponent::canSelectDirectories
                                          : juce::FileBrowserComponent::canSelectFiles)
        | (type == BrowseFileType::Plugin ? juce::FileBrowserComponent::canSelectDirectories : 0);
    juce::WeakReference<PluginProcessorAdapter> weak(this);
    // The chooser is a member, so it stays alive after this function returns while the dialog is
    // open.
    activeFileChooser_->launchAsync(flags, [weak, type, callback = std::move(callback)](const juce::FileChooser& chooser) {
        auto* adapter = weak.get();
        if (adapter == nullptr)
            return;
        // Read before the chooser is handed over for deletion; a cancelled dialog gives an empty
        // File, which becomes an empty path below.
        const juce::File chosen = chooser.getResult();
        // The dialog is over before the caller hears of it, so the callback may open the
        // next one. The chooser itself must not be deleted inside its own callback: it goes
        // on the next message.
        std::shared_ptr<juce::FileChooser> finished(std::move(adapter->activeFileChooser_));
        // The empty lambda exists to hold the last reference until the message has run. A
        // shared_ptr is used because the posted function must be copyable, which a captured
        // unique_ptr would prevent.
        juce::MessageManager::callAsync([finished] {});
        const BrowseFileResult result = OpenDialogResult(
            type, chosen == juce::File() ? std::filesystem::path()
                                         : std::filesystem::u8path(chosen.getFullPathName().toStdString()));
        if (callback)
            callback(result);
    });
}

// Always posts, even from the message thread, so it returns before the dialog opens and the
// callback never runs inside this call. Unlike the open dialog, a further request is not turned
// away while one is showing.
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
        // Taken before ownership moves into saveChoosers_; the address later serves as the key by
        // which releaseSaveChooser finds the entry.
        juce::FileChooser* chooser = owned.get();
        adapter->saveChoosers_.push_back(std::move(owned));
        chooser->launchAsync(flags, [weak, chooser, filter, callback = std::move(callback)](const juce::FileChooser& fc) {
            // The chooser is still running this callback: it goes on the next message.
            juce::MessageManager::callAsync([weak, chooser] {
                // By the time this message runs the adapter may be gone, and the chooser with it,
                // so the pointer is used only through a living adapter.
                if (auto* a = weak.get())
                    a->releaseSaveChooser(chooser);
            });
            if (weak.get() == nullptr || !callback)
                return;
            // The result is read now, while the chooser still exists; its release waits for the
            // next message.
            const juce::File picked = fc.getResult();
            if (picked == juce::File()) {
                callback(BrowseFileResult{});
                return;
            }
            // The extended name stays in the picked folder. With the JSON filter, "Clean" becomes
            // "Clean.json" beside it, and a name that already ends in .json gives a File equal to
            // the picked one.
            const juce::File chosen = picked.getSiblingFile(juce::String::fromUTF8(
                WithDefaultExtension(picked.getFileName().toStdString(), filter).c_str()));
            BrowseFileResult result;
            result.success = true;
            result.path = std::filesystem::u8path(chosen.getFullPathName().toStdString());
            // The dialog asked about overwriting the name as typed; with the extension added it
            // may name another file that exists, which must not be replaced unasked.
            if (chosen == picked || !chosen.exists()) {
                // Either the dialog has already asked about this very name, or no file of the
                // extended name exists, so no second question is needed.
                callback(result);
                return;
            }
            // Answering no gives the caller the same empty result as cancelling the dialog; the
            // user is not taken back to choose another name.
            weak->confirmOverwrite(chosen, [result, callback](bool overwrite) {
                callback(overwrite ? result : BrowseFileResult{});
            });
        });
    });
}

// Returns at once; the answer comes through done on the message thread. If the adapter is
// destroyed first, done is not called.
void PluginProcessorAdapter::confirmOverwrite(const juce::File& file, std::function<void(bool)> done)
{
    auto owned = std::make_unique<juce::AlertWindow>(
        "File already exists",
        "There's already a file called: " + file.getFullPathName() + "\n\nAre you sure you want to overwrite it?",
        juce::MessageBoxIconType::WarningIcon);
    owned->addButton("Overwrite", 1, juce::KeyPress(juce::KeyPress::returnKey));
    // The button values are what the modal callback receives: 1 means overwrite, and Cancel or the
    // escape key gives 0, which counts as no.
    owned->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    juce::AlertWindow* alert = owned.get();
    // Ownership lies with this list, which is why enterModalState is told below not to delete the
    // window when it is dismissed; doing both would delete it twice.
    overwriteAlerts_.push_back(std::move(owned));
    juce::WeakReference<PluginProcessorAdapter> weak(this);
    // The adapter owns the box, so none outlives it; the box is deleted on the next message,
    // not inside its own callback.
    alert->enterModalState(true, juce::ModalCallbackFunction::create([weak, alert, done = std::move(done)](int answer) {
        // The pointer is only compared with the owned ones, never dereferenced. The removal is
        // posted before done runs but takes effect after this callback has returned.
        juce::MessageManager::callAsync([weak, alert] {
            if (auto* a = weak.get())
                a->overwriteAlerts_.erase(std::remove_if(a->overwriteAlerts_.begin(), a->overwriteAlerts_.end(),
                                                         [alert](const auto& o) { return o.get() == alert; }),
                                          a->overwriteAlerts_.end());
        });
        if (weak.get() != nullptr)
            done(answer == 1);
    }), false);
}

// Erasing the entry destroys the chooser, so this must not run inside that chooser's own callback.
// An address that is not in the list is ignored.
void PluginProcessorAdapter::releaseSaveChooser(const juce::FileChooser* chooser)
{
    const auto it = std::find_if(saveChoosers_.begin(), saveChoosers_.end(),
                                 [chooser](const auto& owned) { return owned.get() == chooser; });
    if (it != saveChoosers_.end())
        saveChoosers_.erase(it);
}

} // namespace tonewell
