// Filters of the open and save dialogs per kind of file.

#include <gtest/gtest.h>

#include "plugin/adapter/FileDialogFilters.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks the two functions that choose a dialog's filters through tables of cases, without opening
// a dialog. The open side maps a kind straight to a pattern list joined by semicolons. The save
// side also takes the suggested file name, whose ending picks one of three filters for a preset
// archive.
TEST(FileDialogFilters, OpenPatternsPerKind)
{
    // The row cast from 42 stands for a value the switch of kinds does not know, which has to end
    // at "*.*" like AnyFile.
    struct Case {
        BrowseFileType type;
        const char* patterns;
    } const cases[] = {
        {BrowseFileType::NamModel, "*.nam"},
        {BrowseFileType::ImpulseResponse, "*.wav;*.aiff;*.aif;*.flac"},
        {BrowseFileType::Json, "*.json"},
        {BrowseFileType::Image, "*.png;*.jpg;*.jpeg;*.svg"},
        {BrowseFileType::Audio, "*.wav;*.mp3;*.flac;*.ogg;*.aiff;*.aif"},
        {BrowseFileType::PresetArchive, "*.quillvane.preset;*.quillvane.presets;*.zip"},
        {BrowseFileType::Plugin, "*.vst3;*.component;*.appex;*.lv2;*.vst;*.dll;*.ttl"},
        {BrowseFileType::Folder, "*.*"},
        {BrowseFileType::AnyFile, "*.*"},
        {static_cast<BrowseFileType>(42), "*.*"},
    };
    // The table has no case names, so a failure prints the number of the kind.
    for (const auto& c : cases)
        EXPECT_EQ(OpenDialogPatterns(c.type), c.patterns) << static_cast<int>(c.type);
}

TEST(FileDialogFilters, SaveFilterPerKindAndArchiveNameEnding)
{
    struct Case {
        const char* name;
        BrowseFileType type;
        // The non-ASCII name is two adjacent literals because a hex escape takes every hex digit
        // after it: "\x9Fe" would be read as one escape.
        const char* suggested;
        // The default extension has no leading dot and is empty where the pattern is "*.*".
        SaveDialogFilter expected;
    } const cases[] = {
        {"Json", BrowseFileType::Json, "x", {"JSON Files", "*.json", "json"}},
        {"Audio", BrowseFileType::Audio, "take.wav", {"WAV Files", "*.wav", "wav"}},
        {"Image", BrowseFileType::Image, "a.png", {"All Files", "*.*", ""}},
        {"Unknown", static_cast<BrowseFileType>(-1), "a", {"All Files", "*.*", ""}},
        {"ArchivesUpperCase", BrowseFileType::PresetArchive, "My Set.QUILLVANE.PRESETS",
         {"Preset Archives", "*.quillvane.presets", "quillvane.presets"}},
        {"SingleArchive", BrowseFileType::PresetArchive, "tone.quillvane.preset",
         {"Preset Archive", "*.quillvane.preset", "quillvane.preset"}},
        {"Zip", BrowseFileType::PresetArchive, "library.zip", {"ZIP Archives", "*.zip", "zip"}},
        {"NoEnding", BrowseFileType::PresetArchive, "export", {"Preset Archive", "*.quillvane.preset", "quillvane.preset"}},
        {"NonAscii", BrowseFileType::PresetArchive, "Gr\xC3\xBC\xC3\x9F" "e.ZIP", {"ZIP Archives", "*.zip", "zip"}},
    };
    // "My Set.QUILLVANE.PRESETS" must give the plural filter with a lower-case extension, so the
    // ending is matched without regard to case.
    for (const auto& c : cases) {
        const auto f = SaveDialogFilterFor(c.type, c.suggested);
        EXPECT_EQ(f.description, c.expected.description) << c.name;
        EXPECT_EQ(f.pattern, c.expected.pattern) << c.name;
        EXPECT_EQ(f.defaultExtension, c.expected.defaultExtension) << c.name;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
