#pragma once

// File filters of the two dialogs per kind: the open dialog's pattern list and the save
// dialog's single filter (for preset archives chosen from the suggested name's ending,
// compared in ASCII lower case), and what the open dialog's choice reports. Any thread;
// allocates.

#include <filesystem>
#include <string>

#include "controller/IPluginHost.h"

namespace tonewell {

struct SaveDialogFilter {
    std::string description;
    std::string pattern;
    std::string defaultExtension; // empty: none
};

// Patterns separated by ';'. The plug-in patterns are the hosted plug-in format table's
// (bundle kinds the host can open, plus loose .dll and LV2 .ttl files).
std::string OpenDialogPatterns(BrowseFileType type);
SaveDialogFilter SaveDialogFilterFor(BrowseFileType type, const std::string& suggestedName);
// What the open dialog reports for its choice (empty: cancelled): an existing file, or an
// existing folder for the kinds that ask for one (Folder, and Plugin, whose bundles are
// folders); anything else is nothing chosen.
BrowseFileResult OpenDialogResult(BrowseFileType type, const std::filesystem::path& chosen);
// Whether the open dialog lets the user pick folders (Folder: folders only).
bool OpenDialogTakesFolders(BrowseFileType type);
// The chosen file name with the filter's default extension added unless it already ends
// with it (ASCII case ignored); "Lead 1.5" becomes "Lead 1.5.quillvane.preset".
std::string WithDefaultExtension(const std::string& fileName, const SaveDialogFilter& filter);

} // namespace tonewell
